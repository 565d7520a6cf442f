/*
 * Drives HistoryStore on SQLite files in a fresh temporary folder and checks the results from two
 * sides: through the store's own calls, and through the sqlite3 tool, which sees just what reached
 * the file. Round trips are compared as text: HistoryRandom fills a record, normalised turns it
 * into the form the file can give back, and describe flattens both that and the loaded row into
 * strings. The failure switch and the slice threshold are static and so shared by the stores of
 * the process, which is why the fixture puts them back around each test. Several tests close the
 * store, or edit the table behind its back, before opening it again, so that values come from the
 * file and not from memory.
 */
#include "desktop/stores/history/history_store.h"

#include <QSqlDatabase>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "desktop/stores/history/wal_checkpointer.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::read_file;
using keldrin::test::sqlite3_cli;
using keldrin::test::TempDir;

// The 55 columns of the creation statement, then the eight later ones.
const char* const kHistoryExpectedColumns =
    "id|source|dest|body|incoming|slot|ts_ms|delivery|snr|command|filename|relay_via|relayed_from|deleted_at|"
    "assurance|assurance_flags|mode|rx_seconds|transport_kind|application_profile|client_request_id|"
    "ax_session_id|ax_object_id|ax_delivery_mode|ax_delivery_state|ax_presentation|ax_fragment_count|"
    "ax_fragments|ax_acknowledged_units|ax_total_units|ax_retries|ax_failure_reason|partial|gap_before|repaired|"
    "fec_recovered|mime_type|local_file_path|ax_file_size|delivery_detail|ax_action_status|"
    "ax_reference_object_id|ax_via|role|relay_progress|end_to_end|carried_evidence|delivered_evidence|"
    "carried_at_ms|relay_heard_at_ms|delivered_at_ms|automatic|crc_valid|crc16_verified|recovered_framing|"
    "physical_profile|snr_above_range|crc16_present|file_rate_bps|group_thread|snr_present|ax_retries_known|"
    "link_quality";

// What an older build's creation statement made: the 55 first columns.
const char* const kHistoryOlderSchema =
    "CREATE TABLE messages ( id TEXT PRIMARY KEY, source TEXT, dest TEXT, body TEXT, incoming INTEGER, slot "
    "INTEGER, ts_ms INTEGER, delivery INTEGER, snr REAL, command INTEGER DEFAULT 0, filename TEXT, relay_via TEXT, "
    "relayed_from TEXT, deleted_at INTEGER DEFAULT 0, assurance INTEGER DEFAULT 0, assurance_flags INTEGER DEFAULT "
    "0, mode INTEGER DEFAULT -1, rx_seconds REAL DEFAULT 0, transport_kind INTEGER DEFAULT 0, application_profile "
    "INTEGER DEFAULT 0, client_request_id TEXT, ax_session_id INTEGER, ax_object_id INTEGER, ax_delivery_mode "
    "INTEGER DEFAULT -1, ax_delivery_state INTEGER DEFAULT -1, ax_presentation INTEGER DEFAULT -1, "
    "ax_fragment_count INTEGER DEFAULT 0, ax_fragments TEXT, ax_acknowledged_units INTEGER DEFAULT 0, "
    "ax_total_units INTEGER DEFAULT 0, ax_retries INTEGER DEFAULT 0, ax_failure_reason INTEGER DEFAULT -1, partial "
    "INTEGER DEFAULT 0, gap_before INTEGER DEFAULT 0, repaired INTEGER DEFAULT 0, fec_recovered INTEGER DEFAULT 0, "
    "mime_type TEXT, local_file_path TEXT, ax_file_size TEXT, delivery_detail TEXT, ax_action_status INTEGER "
    "DEFAULT -1, ax_reference_object_id INTEGER DEFAULT 0, ax_via TEXT, role INTEGER DEFAULT 0, relay_progress "
    "INTEGER DEFAULT 0, end_to_end INTEGER DEFAULT 0, carried_evidence INTEGER DEFAULT 0, delivered_evidence "
    "INTEGER DEFAULT 0, carried_at_ms INTEGER DEFAULT 0, relay_heard_at_ms INTEGER DEFAULT 0, delivered_at_ms "
    "INTEGER DEFAULT 0, automatic INTEGER DEFAULT 0, crc_valid INTEGER DEFAULT 0, crc16_verified INTEGER DEFAULT "
    "0, recovered_framing INTEGER DEFAULT 0);";

// Sorting by cid in the inner query gives the names in table order, so comparing the joined text
// checks the order of the columns as well as their presence.
std::string history_columns_of(const std::filesystem::path& db) {
  return sqlite3_cli(db, "SELECT group_concat(name, '|') FROM (SELECT name FROM pragma_table_info('messages') "
                         "ORDER BY cid);");
}

template <typename T>
void history_put(std::ostringstream& out, const char* name, const std::optional<T>& v) {
  out << name << '=';
  if (v) {
    out << *v;
  } else {
    out << "<none>";
  }
  out << ' ';
}

// Template deduction does not go through a conversion, so a CompactOptional needs this overload,
// which converts it explicitly and hands the result to the one above.
template <typename T, typename Empty>
void history_put(std::ostringstream& out, const char* name, const CompactOptional<T, Empty>& v) {
  history_put(out, name, std::optional<T>(v));
}

void history_put(std::ostringstream& out, const char* name, const OptionalText& v) {
  out << name << '=' << (v ? *v : std::string("<none>")) << ' ';
}

// Prints the raw tick count, not a rounded time: a remainder below a millisecond that slipped
// through the file would show as a difference.
std::string history_ns(const std::optional<WallTime>& t) {
  return t ? std::to_string(t->time_since_epoch().count()) : std::string("<none>");
}

// to_string promotes the byte to int, so 65 prints as "65". Streamed directly, a uint8_t would
// come out as the character "A".
std::string history_small(const std::optional<std::uint8_t>& v) {
  return v ? std::to_string(*v) : std::string("<none>");
}

// Every field of the record, for comparison and for readable failures.
std::string describe(const SlotMessage& row) {
  const ConversationMessage& m = row.message;
  std::ostringstream out;
  // Seventeen significant digits tell any two doubles apart. With the stream's default of six,
  // 0.1234567 and 0.1234568 would both print as 0.123457 and a lost digit would pass.
  out.precision(17);
  out << "slot=" << row.slot << " id=" << m.id << ' ';
  history_put(out, "source", m.source);
  history_put(out, "dest", m.dest);
  // The reply key is printed although the file does not carry it, as are the progress counters and
  // the air text further down: a loaded row must show them empty or zero, as normalised leaves
  // them.
  out << "body=" << m.body << " reply_key=" << m.reply_key << " ts=" << m.timestamp.time_since_epoch().count()
      << " delivery=" << static_cast<int>(m.delivery) << ' ';
  history_put(out, "snr", m.snr);
  out << "above=" << m.snr_above_range << " incoming=" << m.incoming << " command=" << static_cast<int>(m.command)
      << " crc=" << m.crc_valid << " auto=" << m.automatic << " role=" << static_cast<int>(m.role)
      << " assurance=" << static_cast<int>(m.assurance) << " crc16v=" << m.crc16_verified << ' ';
  history_put(out, "crc16p", m.crc16_present);
  out << "framing=" << m.recovered_framing << " aflags=" << m.assurance_flags << ' ';
  history_put(out, "filename", m.filename);
  history_put(out, "via", m.relay_via);
  history_put(out, "from", m.relayed_from);
  out << "progress=" << m.relay_progress << " e2e=" << m.end_to_end
      << " carried=" << static_cast<int>(m.carried_evidence)
      << " delivered=" << static_cast<int>(m.delivered_evidence) << " carried_at=" << history_ns(m.carried_at)
      << " delivered_at=" << history_ns(m.delivered_at)
      << " mode=" << (m.mode ? std::to_string(static_cast<int>(*m.mode)) : std::string("<none>")) << ' ';
  history_put(out, "rx", m.rx_seconds);
  history_put(out, "profile", m.physical_profile);
  history_put(out, "lq", m.link_quality);
  history_put(out, "group", m.group_thread);
  out << "transport=" << static_cast<int>(m.transport_kind) << " app=" << m.application_profile
      << " client=" << m.client_request_id << ' ';
  history_put(out, "session", m.ax_session_id);
  history_put(out, "object", m.ax_object_id);
  out << "dmode=" << history_small(m.ax_delivery_mode) << " dstate=" << history_small(m.ax_delivery_state)
      << " pres=" << history_small(m.ax_presentation) << " fcount=" << m.ax_fragment_count << " frags={";
  for (const auto& [k, v] : m.ax_fragments) out << k << ':' << v << ';';
  out << "} ack=" << m.ax_acknowledged_units << " total=" << m.ax_total_units
      << " retries=" << static_cast<int>(m.ax_retries) << " rknown=" << m.ax_retries_known
      << " punits=" << m.ax_progress_units << " pbytes=" << m.ax_progress_bytes << ' ';
  history_put(out, "rate", m.file_rate_bps);
  out << "fail=" << history_small(m.ax_failure_reason) << " heard_at=" << history_ns(m.relay_heard_at)
      << " action=" << history_small(m.ax_action_status) << ' ';
  history_put(out, "ref", m.ax_reference_object_id);
  history_put(out, "axvia", m.ax_via);
  out << "partial=" << m.partial << " gap=" << m.gap_before << " repaired=" << m.repaired
      << " fec=" << m.fec_recovered << ' ';
  history_put(out, "mime", m.mime_type);
  history_put(out, "local", m.local_file_path);
  history_put(out, "size", m.ax_file_size);
  out << "detail=" << m.delivery_detail << " air=" << m.air_text;
  return out.str();
}

// What a row should look like after a trip through the file.
SlotMessage normalised(SlotMessage row) {
  // The row came in by value, so the edits below change a copy and the caller's record stays as it
  // was generated.
  ConversationMessage& m = row.message;
  // An empty optional text and an absent one are the same after loading: both come back absent.
  // Plain strings such as the body are not passed through this, since for them empty is an
  // ordinary value.
  const auto text = [](OptionalText& t) {
    if (t && t->empty()) t.reset();
  };
  // The cast cuts towards zero, also before 1970: 1,500,000 ns becomes 1 ms and -1,500,000 ns
  // becomes -1 ms, not -2.
  const auto ms = [](WallTime t) {
    return WallTime(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()));
  };
  // The cut to milliseconds must come before the test for zero. A time of 999,999 ns is positive,
  // but becomes 0 ms and so reads back as absent; tested first, it would wrongly be expected to
  // survive.
  const auto later = [&](OptionalWallTime& t) {
    if (!t) return;
    t = ms(*t);
    if (t->time_since_epoch().count() <= 0) t.reset();
  };
  for (auto* t : {&m.source, &m.dest, &m.filename, &m.relay_via, &m.relayed_from, &m.physical_profile,
                  &m.group_thread, &m.ax_via, &m.mime_type, &m.local_file_path}) {
    text(*t);
  }
  // The message's own time is just cut to milliseconds. Zero and negative stamps stay, unlike the
  // optional times below, where they mean absent.
  m.timestamp = ms(m.timestamp);
  later(m.carried_at);
  later(m.delivered_at);
  later(m.relay_heard_at);
  // A receive time of zero or less reads back as absent, so -1.0 and 0.0 both lose their value
  // here.
  if (m.rx_seconds && *m.rx_seconds <= 0) m.rx_seconds.reset();
  // Modes 0 to 10 are kept; the generator also draws 11 and 12, which must come back as no mode.
  if (m.mode && static_cast<int>(*m.mode) > 10) m.mode.reset();
  // An object reference of zero counts as no reference, in line with the column's default of 0. A
  // file size of zero gets no such rule, because it is kept as a real size.
  if (m.ax_reference_object_id && *m.ax_reference_object_id == 0) m.ax_reference_object_id.reset();
  // Values 0 and 2 are kept as they are and anything else, -1 and 5 included, becomes review, so
  // an unknown assurance does not turn into one of the other two.
  const int assurance = static_cast<int>(m.assurance);
  if (assurance != 0 && assurance != 2) m.assurance = MessageAssurance::review;
  // The cast to unsigned makes a negative number very large, so the one comparison catches values
  // on both sides of the range 0 to 3. The two evidence kinds below are bounded in the same way,
  // with 5 as their limit.
  if (static_cast<std::uint32_t>(m.role) > 3) m.role = MessageRole::none;
  // Out of range falls back to zero rather than to the nearest limit: a progress of 3 becomes 0,
  // not 2. For end_to_end just the value 1 survives.
  if (m.relay_progress > 2) m.relay_progress = 0;
  if (m.end_to_end != 1) m.end_to_end = 0;
  if (static_cast<std::uint32_t>(m.carried_evidence) > 5) m.carried_evidence = RouteEvidenceKind::none;
  if (static_cast<std::uint32_t>(m.delivered_evidence) > 5) m.delivered_evidence = RouteEvidenceKind::none;
  // Kept in memory only.
  m.reply_key.clear();
  m.air_text.clear();
  m.ax_progress_units = 0;
  m.ax_progress_bytes = 0;
  return row;
}

// Generates records from one seeded engine. Each draw moves that engine on, so adding, dropping or
// reordering a draw changes the values that follow it, in the same row and in later ones.
class HistoryRandom {
 public:
  explicit HistoryRandom(std::uint32_t seed) : rng_(seed) {}
  // Both ends are included: u(0, 12) can give 12, and u(0, 0) gives 0.
  std::uint64_t u(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_); }
  bool coin() { return u(0, 1) == 1; }
  // Joins zero to six pieces, so about one text in seven is empty, which exercises the rule that
  // empty becomes absent. Quotes, backslash, question mark, percent sign, newline and multi-byte
  // characters are there to expose faulty quoting, parameter binding or encoding.
  std::string text() {
    static const char* const kPieces[] = {"a", "Z", "9", " ", "'", "\"", "\\", "é", "ü", "日本", "🙂", "%", "?", "\n"};
    std::string s;
    const auto n = u(0, 6);
    for (std::uint64_t i = 0; i < n; ++i) s += kPieces[u(0, std::size(kPieces) - 1)];
    return s;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional<std::string>(text()) : std::nullopt; }
  double real() { return std::uniform_real_distribution<double>(-50.0, 50.0)(rng_); }
  // A continuous draw would practically never hit exactly zero, so one present value in five is
  // set to 0.0. That is the value that must stay distinct from an absent one.
  std::optional<double> maybe_real() {
    if (!coin()) return std::nullopt;
    return u(0, 4) == 0 ? 0.0 : real();
  }
  // Spans -1e18 to 3e18 nanoseconds around the epoch, roughly 1938 to 2065, so stamps before 1970
  // occur as well. Most have a part below a millisecond, which the file drops.
  WallTime time() { return WallTime(std::chrono::nanoseconds(static_cast<std::int64_t>(u(0, 4'000'000'000'000'000'000ull)) - 1'000'000'000'000'000'000)); }
  // One present time in six lies under a millisecond. It is cut to zero and must come back absent,
  // a case the wide range of time() would hardly ever produce.
  std::optional<WallTime> maybe_time() {
    if (!coin()) return std::nullopt;
    return u(0, 5) == 0 ? WallTime(std::chrono::nanoseconds(static_cast<std::int64_t>(u(0, 999'999)))) : time();
  }
  std::optional<std::uint8_t> maybe_small() {
    return coin() ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(u(0, 255))) : std::nullopt;
  }
  std::optional<std::uint32_t> maybe_u32() {
    return coin() ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(u(0, 0xFFFFFFFFu))) : std::nullopt;
  }

  // Several ranges deliberately run past what normalised keeps, such as role up to 6 and relay
  // progress up to 4, so the loader's handling of unknown values is tested along with the valid
  // ones.
  SlotMessage row(int index) {
    SlotMessage r;
    r.slot = u(0, 1u << 20);
    ConversationMessage& m = r.message;
    m.id = "id-" + std::to_string(index) + text();
    m.source = maybe_text();
    m.dest = maybe_text();
    m.body = text();
    m.reply_key = text();
    m.timestamp = time();
    m.delivery = static_cast<DeliveryState>(u(0, 12));
    m.snr = maybe_real();
    m.snr_above_range = coin();
    m.incoming = coin();
    m.command = static_cast<DirectedCommand>(u(0, 20));
    m.crc_valid = coin();
    m.automatic = coin();
    m.role = static_cast<MessageRole>(u(0, 6));
    // Gives -1 to 5. The cast to a signed type comes before the subtraction; done on the unsigned
    // draw, 0 minus 1 would wrap to a huge number.
    m.assurance = static_cast<MessageAssurance>(static_cast<std::int32_t>(u(0, 6)) - 1);
    m.crc16_verified = coin();
    // The two draws give three states: absent half of the time, and true or false a quarter each.
    if (coin()) m.crc16_present = coin();
    m.recovered_framing = coin();
    m.assurance_flags = static_cast<std::uint32_t>(u(0, 0xFFFFFFFFu));
    m.filename = maybe_text();
    m.relay_via = maybe_text();
    m.relayed_from = maybe_text();
    m.relay_progress = static_cast<std::uint32_t>(u(0, 4));
    m.end_to_end = static_cast<std::uint32_t>(u(0, 3));
    m.carried_evidence = static_cast<RouteEvidenceKind>(u(0, 7));
    m.delivered_evidence = static_cast<RouteEvidenceKind>(u(0, 7));
    m.carried_at = maybe_time();
    m.delivered_at = maybe_time();
    if (coin()) m.mode = static_cast<FsqMode>(u(0, 12));
    // Multiplying by 0.0 leaves exactly -1.0, so at least a quarter of the present receive times
    // are negative and must read back as absent.
    if (coin()) m.rx_seconds = u(0, 3) == 0 ? -real() * 0.0 - 1.0 : real();
    m.physical_profile = maybe_text();
    m.link_quality = maybe_real();
    m.group_thread = maybe_text();
    m.transport_kind = static_cast<transport::LinkTransportKind>(u(0, 4));
    m.application_profile = static_cast<std::uint32_t>(u(0, 5));
    // Half the identifiers are zero, the value stored as NULL. The rest reach the top of the
    // unsigned 64-bit range, beyond what a signed SQLite integer could hold.
    m.client_request_id = coin() ? 0 : u(1, ~0ull);
    m.ax_session_id = maybe_u32();
    m.ax_object_id = maybe_u32();
    m.ax_delivery_mode = maybe_small();
    m.ax_delivery_state = maybe_small();
    m.ax_presentation = maybe_small();
    m.ax_fragment_count = static_cast<std::uint32_t>(u(0, 0xFFFFFFFFu));
    // Up to three pairs with keys from the whole 32-bit range. A key drawn twice overwrites its
    // first text, so the map may hold fewer pairs than were drawn.
    for (std::uint64_t i = u(0, 3); i > 0; --i) m.ax_fragments[static_cast<std::uint32_t>(u(0, 0xFFFFFFFFu))] = text();
    m.ax_acknowledged_units = static_cast<std::uint32_t>(u(0, 0xFFFFFFFFu));
    m.ax_total_units = static_cast<std::uint32_t>(u(0, 0xFFFFFFFFu));
    m.ax_retries = static_cast<std::uint8_t>(u(0, 255));
    m.ax_retries_known = coin();
    // This counter and the next, like the reply key and the air text, are filled so that a store
    // which did write them would be noticed: the expected row has them cleared.
    m.ax_progress_units = static_cast<std::uint32_t>(u(0, 100));
    m.ax_progress_bytes = u(0, 100);
    m.file_rate_bps = maybe_real();
    m.ax_failure_reason = maybe_small();
    m.relay_heard_at = maybe_time();
    m.ax_action_status = maybe_small();
    if (coin()) m.ax_reference_object_id = u(0, 2) == 0 ? 0u : static_cast<std::uint32_t>(u(0, 0xFFFFFFFFu));
    m.ax_via = maybe_text();
    m.partial = coin();
    m.gap_before = coin();
    m.repaired = coin();
    m.fec_recovered = coin();
    m.mime_type = maybe_text();
    m.local_file_path = maybe_text();
    // Half of the present sizes are zero. A size of zero has to come back as present, so it must
    // not be mixed up with a missing one.
    if (coin()) m.ax_file_size = u(0, 1) == 0 ? 0 : u(0, ~0ull);
    m.delivery_detail = text();
    m.air_text = text();
    return r;
  }

 private:
  std::mt19937 rng_;
};

// Gives each test its own folder and a path inside it, without opening a store: tests prepare the
// file first where they need to.
class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keldrin::test::ensure_qt_app();
    HistoryStore::testFailWrites(false);
  }
  // Runs also when a failed assertion has ended the test early. Without it, a test stopped between
  // two settings of the slice threshold would leave its value to those that follow.
  void TearDown() override {
    HistoryStore::testFailWrites(false);
    HistoryStore::testLoadSlicesFrom(50'000);
  }
  QString qpath() const { return QString::fromStdString(file_.string()); }
  // Must stay declared before file_, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  TempDir dir_{"keldrin-history"};
  std::filesystem::path file_ = dir_ / "history.sqlite";
};

// Builds a plain live row. Its stamp is in whole milliseconds, so nothing is cut when it passes
// through the file.
SlotMessage history_row(const std::string& id, std::int64_t ts_ms) {
  SlotMessage r;
  r.message.id = id;
  r.message.body = "body of " + id;
  r.message.timestamp = WallTime(std::chrono::milliseconds(ts_ms));
  return r;
}

TEST_F(HistoryStoreTest, NewFileHasBothTablesAllColumnsWalAndVersionOne) {
  {
    // The store lives in a scope of its own, so what follows describes the file as the closed
    // store left it.
    HistoryStore store(qpath());
    EXPECT_TRUE(store.available());
    EXPECT_TRUE(store.checkpointing());
    EXPECT_TRUE(store.connectionName().startsWith("tandrel-history-"));
  }
  EXPECT_EQ(history_columns_of(file_), kHistoryExpectedColumns);
  // The 55 columns of the creation statement and the eight later ones make 63.
  EXPECT_EQ(sqlite3_cli(file_, "SELECT count(*) FROM pragma_table_info('messages');"), "63");
  // Write-ahead mode is recorded in the file itself, so the tool's separate connection reports it
  // too.
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA user_version;"), "1");
  EXPECT_EQ(sqlite3_cli(file_, "SELECT group_concat(name, '|') FROM pragma_table_info('read_marks');"), "id");
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA integrity_check;"), "ok");
}

TEST_F(HistoryStoreTest, OlderFileGainsTheLaterColumnsWithTheirDefaults) {
  // The rows are inserted by the tool into the older table, so at this point no value exists for
  // the eight later columns; what they show afterwards comes from the upgrade.
  sqlite3_cli(file_, std::string(kHistoryOlderSchema) +
                         "INSERT INTO messages (id, body, ts_ms, snr) VALUES ('old-zero', 'a', 1000, 0.0);"
                         "INSERT INTO messages (id, body, ts_ms, snr) VALUES ('old-neg', 'b', 2000, -3.5);");
  ASSERT_EQ(sqlite3_cli(file_, "SELECT count(*) FROM pragma_table_info('messages');"), "55");
  std::vector<SlotMessage> rows;
  {
    HistoryStore store(qpath());
    ASSERT_TRUE(store.available());
    rows = store.loadAll();
  }
  EXPECT_EQ(history_columns_of(file_), kHistoryExpectedColumns);
  // The two presence columns get -1, meaning unknown, rather than 0 for absent. The four columns
  // tested with IS NULL stay empty, and the two plain flags start at 0.
  EXPECT_EQ(sqlite3_cli(file_, "SELECT crc16_present, snr_present, physical_profile IS NULL, file_rate_bps IS "
                               "NULL, group_thread IS NULL, link_quality IS NULL, snr_above_range, "
                               "ax_retries_known FROM messages WHERE id = 'old-zero';"),
            "-1|-1|1|1|1|1|0|0");
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA user_version;"), "1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].message.id, "old-zero");
  // With presence unknown, a ratio of 0.0 is read as absent, since the older table could not tell
  // a measured zero from none. The -3.5 of the other row can be kept.
  EXPECT_FALSE(rows[0].message.snr.has_value());
  EXPECT_FALSE(rows[0].message.crc16_present.has_value());
  EXPECT_EQ(rows[1].message.snr, -3.5);
  // It gains the bin's index too, which the bin's reads and purges use.
  EXPECT_EQ(sqlite3_cli(file_, "SELECT sql FROM sqlite_master WHERE name = 'messages_binned';"),
            "CREATE INDEX messages_binned ON messages (deleted_at) WHERE deleted_at > 0");
  // SQLite uses a partial index when the query's own condition implies the index's. That is why
  // the purge states deleted_at > 0 besides its upper limit; the limit alone would also cover live
  // rows and rule the index out.
  for (const char* query : {"SELECT id FROM messages WHERE deleted_at > 0",
                            "DELETE FROM messages WHERE deleted_at > 0 AND deleted_at < 5"}) {
    SCOPED_TRACE(query);
    EXPECT_NE(sqlite3_cli(file_, std::string("EXPLAIN QUERY PLAN ") + query + ";").find("messages_binned"),
              std::string::npos);
  }
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA integrity_check;"), "ok");
}

TEST_F(HistoryStoreTest, SchemaVersionStamping) {
  struct Case {
    const char* name;
    std::string setup;
    const char* version_after;
    bool available;
  };
  const std::string current = "CREATE TABLE messages (id TEXT PRIMARY KEY, deleted_at INTEGER DEFAULT 0);";
  // An unstamped or negative version becomes 1 and a 2 is kept. A column the store does not know
  // raises the stamp to 2, even where the file already said 1.
  const std::vector<Case> cases = {
      {"never stamped", current, "1", true},
      {"negative", current + "PRAGMA user_version = -4;", "1", true},
      {"two with known columns stays two", current + "PRAGMA user_version = 2;", "2", true},
      {"unknown column is stamped two", current + "ALTER TABLE messages ADD COLUMN relay_score REAL;", "2", true},
      {"unknown column at one becomes two",
       current + "ALTER TABLE messages ADD COLUMN relay_score REAL; PRAGMA user_version = 1;", "2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so each starts by removing the previous file; otherwise its table
    // and version would still be there when the setup runs.
    std::filesystem::remove(file_);
    sqlite3_cli(file_, c.setup);
    {
      HistoryStore store(qpath());
      EXPECT_EQ(store.available(), c.available);
    }
    EXPECT_EQ(sqlite3_cli(file_, "PRAGMA user_version;"), c.version_after);
  }
}

TEST_F(HistoryStoreTest, NewerFileIsRefusedAndLeftByteForByte) {
  // Version 3 is the one refused here, while the stamping cases show 2 being accepted. The older
  // schema and the binned row give the store something it would change if it went on: columns to
  // add and a row to delete.
  sqlite3_cli(file_, std::string(kHistoryOlderSchema) +
                         "CREATE TABLE read_marks (id TEXT PRIMARY KEY); INSERT INTO read_marks VALUES ('r1');"
                         "INSERT INTO messages (id, body, ts_ms, deleted_at) VALUES ('gone', 'x', 5, 9);"
                         "PRAGMA user_version = 3;");
  // Taken after the tool has finished its setup and before the store opens the file, so any
  // difference later is the store's doing.
  const std::string before = read_file(file_);
  {
    HistoryStore store(qpath());
    EXPECT_FALSE(store.available());
    EXPECT_FALSE(store.checkpointing());
    EXPECT_TRUE(store.readIds().empty());
    EXPECT_TRUE(store.deletedIds().empty());
    EXPECT_TRUE(store.loadAll().empty());
    EXPECT_FALSE(store.upsert({history_row("new", 1)}));
    // The row exists and is binned, and in an accepted file removing such a row again succeeds.
    // The failure here therefore comes from the refusal, not from a missing id.
    EXPECT_FALSE(store.remove("gone"));
    EXPECT_FALSE(store.purgeAll());
    // Read marks still work in memory for the session: the id shows up in readIds, while the byte
    // comparison below proves that it was not written.
    store.markRead("local-only");
    EXPECT_EQ(store.readIds().count("local-only"), 1u);
  }
  // The comparison covers the header as well, where SQLite records the journal mode and the user
  // version, so even a switch to write-ahead logging would show.
  EXPECT_EQ(read_file(file_), before);
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA user_version; PRAGMA journal_mode;"), "3\ndelete");
  EXPECT_EQ(sqlite3_cli(file_, "SELECT count(*) FROM pragma_table_info('messages');"), "55");
}

TEST_F(HistoryStoreTest, UnopenableAndNonWalFiles) {
  QString name;
  {
    // SQLite creates a missing file but not a missing folder, so this open fails.
    HistoryStore store(QString::fromStdString((dir_ / "no-such-folder" / "history.sqlite").string()));
    EXPECT_FALSE(store.available());
    // Copied while the store is alive, since it is needed after the scope to check that the
    // destructor took the connection out of Qt's registry, even though the open had failed.
    name = store.connectionName();
    EXPECT_TRUE(QSqlDatabase::contains(name));
    EXPECT_TRUE(store.loadDeleted().empty());
  }
  EXPECT_FALSE(QSqlDatabase::contains(name));

  // A database that cannot log ahead still works, without a checkpointer.
  HistoryStore memory(QStringLiteral(":memory:"));
  EXPECT_TRUE(memory.available());
  EXPECT_FALSE(memory.checkpointing());
  EXPECT_TRUE(memory.upsert({history_row("m", 1)}));
  EXPECT_EQ(memory.loadAll().size(), 1u);

  // Not a database at all.
  keldrin::test::write_file(dir_ / "junk.sqlite", std::string(5000, 'j'));
  // SQLite reads a file's header at the first access, not on opening, so a wrong file can seem to
  // open. The store has to notice it by the time available() is asked.
  HistoryStore junk(QString::fromStdString((dir_ / "junk.sqlite").string()));
  EXPECT_FALSE(junk.available());
}

// Under a heavy write load the log is copied back after every thousand
// rows, long before the interval ends (an hour here), and never by the
// writing connection itself.
TEST_F(HistoryStoreTest, AThousandRowsBringACheckpointBeforeTheInterval) {
  // A guard object, so that the normal interval returns even when an assertion leaves the test
  // early. It is declared before the store: the store starts under the long interval and is
  // destroyed before the interval is put back.
  struct IntervalOfAnHour {
    IntervalOfAnHour() { WalCheckpointer::setStoreIntervalForTest(std::chrono::hours(1)); }
    ~IntervalOfAnHour() { WalCheckpointer::setStoreIntervalForTest(std::chrono::milliseconds(2000)); }
  } interval;
  HistoryStore store(qpath());
  ASSERT_TRUE(store.checkpointing());
  std::vector<SlotMessage> rows;
  // Stops one row short of the threshold: with a threshold of 1000 this makes 999 rows, numbered 0
  // to 998.
  for (std::size_t i = 0; i + 1 < WalCheckpointer::kRowsBeforeEarlyCheckpoint; ++i) {
    rows.push_back(history_row("row-" + std::to_string(i), static_cast<std::int64_t>(i)));
  }
  // The size of the main file once the tables exist. Commits go to the log, so growth beyond this
  // size means that a checkpoint has copied pages back.
  const auto opened = keldrin::test::file_size_or_zero(file_);
  ASSERT_TRUE(store.upsert(rows));
  // Gives a checkpoint that came too early time to show itself before the size is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(keldrin::test::file_size_or_zero(file_), opened);  // all of it still in the log
  // A batch of one row, which shows that the count towards the threshold runs on across upserts
  // rather than starting anew with each.
  ASSERT_TRUE(store.upsert({history_row("the thousandth", 5000)}));
  EXPECT_TRUE(
      keldrin::test::wait_until([&] { return keldrin::test::file_size_or_zero(file_) > opened + 50'000; }));
  EXPECT_EQ(sqlite3_cli(file_, "SELECT count(*) FROM messages;"), "1000");
}

TEST_F(HistoryStoreTest, TwoStoresAtOnceOnTheSameAndOnOtherFiles) {
  auto first = std::make_unique<HistoryStore>(qpath());
  ASSERT_TRUE(first->upsert({history_row("a", 1)}));
  HistoryStore other(QString::fromStdString((dir_ / "other.sqlite").string()));
  // Qt keeps connections by name for the whole process, and adding one under a name in use
  // replaces the older. The names must differ even for two stores on the same file.
  auto second = std::make_unique<HistoryStore>(qpath());  // reopened before the old one goes
  EXPECT_NE(first->connectionName(), second->connectionName());
  EXPECT_NE(first->connectionName(), other.connectionName());
  // Closing the first store must leave the second's connection working, which the load below
  // confirms.
  first.reset();
  ASSERT_TRUE(second->available());
  EXPECT_EQ(second->loadAll().size(), 1u);
  EXPECT_TRUE(other.loadAll().empty());
}

TEST_F(HistoryStoreTest, RandomRowsComeBackAsTheRowRulesSay) {
  HistoryRandom random(20261217);
  std::vector<SlotMessage> rows;
  for (int i = 0; i < 300; ++i) rows.push_back(random.row(i));
  {
    HistoryStore store(qpath());
    ASSERT_TRUE(store.upsert(rows));
  }
  // A second store on the same path, opened after the writer has closed, so the rows can come from
  // nowhere but the file.
  HistoryStore store(qpath());
  std::vector<SlotMessage> loaded = store.loadAll();
  ASSERT_EQ(loaded.size(), rows.size());
  // Keyed by id, because the loaded rows are sorted by time while the generated ones are not.
  std::map<std::string, std::string> want;
  for (const SlotMessage& r : rows) want[r.message.id] = describe(normalised(r));
  // Starts at the lowest possible value since stamps may lie before 1970. The check in the loop
  // allows equal neighbours.
  std::int64_t last_ts = std::numeric_limits<std::int64_t>::min();
  for (const SlotMessage& got : loaded) {
    // An id that was not generated would make the map return an empty string, which matches no
    // description, so stray rows fail here as well.
    EXPECT_EQ(describe(got), want[got.message.id]);
    EXPECT_GE(got.message.timestamp.time_since_epoch().count(), last_ts);
    last_ts = got.message.timestamp.time_since_epoch().count();
  }
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA integrity_check;"), "ok");
}

TEST_F(HistoryStoreTest, SnrPresenceAndSizeFlagEncodings) {
  HistoryStore store(qpath());
  SlotMessage zero = history_row("zero", 1);
  // Zero and absent put the same 0.0 into the snr column; snr_present, 1 against 0, is what tells
  // them apart.
  zero.message.snr = 0.0;
  SlotMessage none = history_row("none", 2);
  SlotMessage sized = history_row("sized", 3);
  sized.message.ax_file_size = 0;
  sized.message.client_request_id = 0;
  ASSERT_TRUE(store.upsert({zero, none, sized}));
  // quote() makes the difference visible: a NULL prints as NULL and a text zero as '0', where the
  // plain output would show a NULL as nothing. An identifier of 0 becomes NULL, a size of 0 stays
  // a value.
  EXPECT_EQ(sqlite3_cli(file_, "SELECT id, snr, snr_present, quote(client_request_id), quote(ax_file_size) FROM "
                               "messages ORDER BY ts_ms;"),
            "zero|0.0|1|NULL|NULL\nnone|0.0|0|NULL|NULL\nsized|0.0|0|NULL|'0'");
  const auto rows = store.loadAll();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].message.snr, 0.0);
  EXPECT_FALSE(rows[1].message.snr.has_value());
  EXPECT_EQ(rows[2].message.ax_file_size, 0u);
}

TEST_F(HistoryStoreTest, OddStoredValuesReadBackAsDefaults) {
  {
    HistoryStore store(qpath());
    ASSERT_TRUE(store.upsert({history_row("f", 1)}));
  }
  // The first two members are SQL literals, quotes included, because they are pasted into the
  // UPDATE. The other two are what the loader should make of them.
  struct Case {
    const char* fragments;
    const char* client;
    std::map<std::uint32_t, std::string> want;
    std::uint64_t want_client;
  };
  // Bad entries are dropped one by one, not the whole map. In the fourth case "x" is no number,
  // 4294967296 is one past the 32-bit range and 5 is not a text, so just 4294967295 remains. An
  // array gives an empty map, and an identifier of 'abc' or '-1' gives 0.
  const std::vector<Case> cases = {
      {"'{\"0\":\"ab\",\"1\":\"cd\"}'", "'42'", {{0, "ab"}, {1, "cd"}}, 42},
      {"''", "'abc'", {}, 0},
      {"'[\"ab\"]'", "NULL", {}, 0},
      {"'{\"x\":\"ab\",\"4294967296\":\"cd\",\"7\":5,\"4294967295\":\"top\"}'", "'18446744073709551615'",
       {{4294967295u, "top"}}, 18446744073709551615ull},
      {"NULL", "'-1'", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragments);
    // Without a WHERE this changes the single row of the table, and the store is opened afterwards
    // so that it meets the odd values on loading.
    sqlite3_cli(file_, std::string("UPDATE messages SET ax_fragments = ") + c.fragments +
                           ", client_request_id = " + c.client + ";");
    HistoryStore store(qpath());
    const auto rows = store.loadAll();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].message.ax_fragments, c.want);
    EXPECT_EQ(rows[0].message.client_request_id, c.want_client);
  }
}

// The live rows are stepped here and the binned ones read through Qt's
// driver: a row stored with values of any storage class, in any column,
// reads the same either way.
TEST_F(HistoryStoreTest, LiveRowsReadAsTheDriverReadsTheBin) {
  SlotMessage full = history_row("live", 5);
  full.message.source = "k1abc";
  full.message.body = "caf\xc3\xa9 and more";
  full.message.ax_fragments = {{3, "xy"}};
  full.message.relay_via = "w2xyz";
  {
    HistoryStore store(qpath());
    // The same record apart from its id, so that any other difference seen later comes from the
    // way it was read.
    SlotMessage binned = full;
    binned.message.id = "binned";
    ASSERT_TRUE(store.upsert({full, binned}));
    ASSERT_TRUE(store.remove("binned"));
  }
  struct Case {
    const char* column;
    const char* value;
  };
  // The literals mix storage classes. In an integer column SQLite turns '1' into 1 and 1.0 into 1,
  // but leaves 'yes', 2.7 and blobs as they are, so both readers have to convert these themselves,
  // and in the same way.
  const std::vector<Case> cases = {
      {"source", "x'4b31'"},          {"source", "'K\u00e9'"},        {"body", "x'c3a9ff'"},
      {"body", "NULL"},               {"incoming", "'1'"},             {"incoming", "'yes'"},
      {"slot", "2.7"},                {"slot", "-2.5"},                {"ts_ms", "'123abc'"},
      {"ts_ms", "1.5e3"},             {"delivery", "x'02'"},           {"snr", "'-3.25'"},
      {"snr", "'loud'"},              {"snr", "7"},                    {"command", "NULL"},
      {"assurance_flags", "-1"},      {"mode", "'2'"},                 {"rx_seconds", "'4.5s'"},
      {"client_request_id", "77"},    {"client_request_id", "7.9"},    {"ax_session_id", "'9'"},
      {"ax_object_id", "x'00'"},      {"ax_delivery_mode", "300"},     {"ax_fragments", "'{}'"},
      {"ax_fragments", "x'7b7d'"},    {"ax_fragments", "'{\"1\":\"\u00e9\"}'"},
      {"ax_file_size", "12"},         {"ax_file_size", "'12.0'"},      {"delivery_detail", "3.5"},
      {"role", "'2'"},                {"carried_at_ms", "'99'"},       {"crc16_present", "NULL"},
      {"file_rate_bps", "'fast'"},    {"snr_present", "'1'"},          {"link_quality", "x'01'"},
      {"group_thread", "''"},         {"physical_profile", "42"},      {"end_to_end", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value);
    // Changes the live row and the binned one alike. The changes are not undone, so later cases
    // run on top of earlier ones; none touches id or deleted_at, which keeps one row on each side.
    sqlite3_cli(file_, std::string("UPDATE messages SET ") + c.column + " = " + c.value + ";");
    HistoryStore store(qpath());
    const std::vector<SlotMessage> live = store.loadAll();
    const std::vector<HistoryStore::Binned> bin = store.loadDeleted();
    ASSERT_EQ(live.size(), 1u);
    ASSERT_EQ(bin.size(), 1u);
    SlotMessage fromBin = bin[0].row;
    // The ids differ by design and are made equal, so that the descriptions can be compared whole.
    fromBin.message.id = live[0].message.id;
    EXPECT_EQ(describe(live[0]), describe(fromBin));
  }
  EXPECT_EQ(sqlite3_cli(file_, "PRAGMA integrity_check;"), "ok");
}

TEST_F(HistoryStoreTest, UpsertReplacesKeepsTheBinAndHonoursTheFailureSwitch) {
  HistoryStore store(qpath());
  // An empty batch succeeds without anything to write, and still does further down while writes
  // are set to fail.
  EXPECT_TRUE(store.upsert({}));
  SlotMessage first = history_row("same", 10);
  SlotMessage second = history_row("same", 20);
  second.message.body = "second";
  // One batch may hold the same id twice; the later entry wins, so one row with the second body
  // remains.
  ASSERT_TRUE(store.upsert({first, second}));
  auto rows = store.loadAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message.body, "second");

  ASSERT_TRUE(store.remove("same"));
  SlotMessage third = history_row("same", 30);
  third.message.body = "third";
  // Writing to a binned id updates its content but does not bring it back: the row stays out of
  // loadAll and appears in the bin with the new body. Bringing it back takes restore.
  ASSERT_TRUE(store.upsert({third}));
  EXPECT_TRUE(store.loadAll().empty());
  auto binned = store.loadDeleted();
  ASSERT_EQ(binned.size(), 1u);
  EXPECT_EQ(binned[0].row.message.body, "third");

  HistoryStore::testFailWrites(true);
  EXPECT_TRUE(store.upsert({}));
  EXPECT_FALSE(store.upsert({history_row("blocked", 1)}));
  HistoryStore::testFailWrites(false);
  EXPECT_EQ(sqlite3_cli(file_, "SELECT count(*) FROM messages WHERE id = 'blocked';"), "0");
}

TEST_F(HistoryStoreTest, BinRestoreAndPurge) {
  HistoryStore store(qpath());
  ASSERT_TRUE(store.upsert({history_row("a", 3), history_row("b", 1), history_row("c", 2)}));
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read on both sides of the removal, so the stamp can be checked against a range
  // without knowing its exact value.
  const auto before = now_ms();
  ASSERT_TRUE(store.remove("b"));
  const auto after = now_ms();
  auto live = store.loadAll();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].message.id, "c");
  EXPECT_EQ(live[1].message.id, "a");
  auto binned = store.loadDeleted();
  ASSERT_EQ(binned.size(), 1u);
  EXPECT_GE(binned[0].deletedAtMs, before);
  EXPECT_LE(binned[0].deletedAtMs, after);
  EXPECT_EQ(store.deletedIds(), std::set<std::string>{"b"});

  // Binned rows come most recently deleted first.
  sqlite3_cli(file_, "UPDATE messages SET deleted_at = 5 WHERE id = 'b';");
  // The stamp of b was just set to 5, so a, binned now, is certainly the newer one. Two removals
  // in a row could share a millisecond and leave the order open.
  ASSERT_TRUE(store.remove("a"));
  binned = store.loadDeleted();
  ASSERT_EQ(binned.size(), 2u);
  EXPECT_EQ(binned[0].row.message.id, "a");
  // Removing again restarts the expiry.
  ASSERT_TRUE(store.remove("b"));
  // Had b kept its stamp of 5, it would be second in the list and fail this check. With both
  // stamps fresh it does not matter which of the two comes second.
  EXPECT_GE(store.loadDeleted()[1].deletedAtMs, before);

  EXPECT_FALSE(store.remove("nobody"));
  EXPECT_FALSE(store.restore("nobody"));
  EXPECT_TRUE(store.restore("c"));  // live already: one row changed
  EXPECT_TRUE(store.restore("a"));
  EXPECT_EQ(store.deletedIds(), std::set<std::string>{"b"});

  store.markRead("a");
  ASSERT_TRUE(store.purge("a"));  // a live row goes too; its read mark stays
  EXPECT_EQ(store.readIds().count("a"), 1u);
  EXPECT_EQ(sqlite3_cli(file_, "SELECT count(*) FROM read_marks WHERE id = 'a'; SELECT count(*) FROM messages "
                               "WHERE id = 'a';"),
            "1\n0");
  // Empties the bin and spares live rows: b goes, while c, the one live row left, stays.
  ASSERT_TRUE(store.purgeAll());
  EXPECT_TRUE(store.deletedIds().empty());
  EXPECT_EQ(sqlite3_cli(file_, "SELECT group_concat(id) FROM messages;"), "c");
}

TEST_F(HistoryStoreTest, PurgeExpiredKeepsTheCutOffAndRebuildsTheDeletedSet) {
  HistoryStore store(qpath());
  ASSERT_TRUE(store.upsert({history_row("old", 1), history_row("young", 2), history_row("live", 3)}));
  ASSERT_TRUE(store.remove("old"));
  ASSERT_TRUE(store.remove("young"));
  // A period of zero or less purges nothing and still reports success. Were zero taken as a
  // cut-off of now, it could clear the bin.
  EXPECT_TRUE(store.purgeExpired(0));
  EXPECT_TRUE(store.purgeExpired(-3));
  EXPECT_EQ(store.deletedIds().size(), 2u);
  // 31 days and one day ago; and one binned behind the store's back.
  sqlite3_cli(file_, "UPDATE messages SET deleted_at = deleted_at - 31 * 86400000 WHERE id = 'old';"
                     "UPDATE messages SET deleted_at = deleted_at - 86400000 WHERE id = 'young';"
                     "UPDATE messages SET deleted_at = 1 WHERE id = 'live';");
  // With a limit of 30 days, the row binned 31 days ago goes and the one from a day ago stays. The
  // third, stamped 1 ms after the epoch by the tool, goes too, although the store never binned it
  // itself.
  ASSERT_TRUE(store.purgeExpired(30));
  EXPECT_EQ(sqlite3_cli(file_, "SELECT group_concat(id) FROM (SELECT id FROM messages ORDER BY id);"), "young");
  // The set in memory must match the file after the purge, with neither the purged id nor the one
  // binned from outside left in it.
  EXPECT_EQ(store.deletedIds(), std::set<std::string>{"young"});
}

// Live rows come oldest first, rows of equal stamps in the order SQLite's
// own ORDER BY gives them: here ids, table order and stamps all disagree.
TEST_F(HistoryStoreTest, LoadAllOrdersAsTheStoredOrderByDoes) {
  HistoryStore store(qpath());
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<SlotMessage> rows;
    for (int i = 0; i < 250; ++i) {
      const std::string id = "r" + std::to_string(std::uniform_int_distribution<int>(0, 1 << 30)(rng));
      // A thousand rows share 41 possible stamps, about 24 rows to each, so the order among equal
      // stamps is tested throughout.
      rows.push_back(history_row(id, std::uniform_int_distribution<std::int64_t>(0, 40)(rng)));
      ids.push_back(id);
    }
    ASSERT_TRUE(store.upsert(rows));
  }
  // Rewritten rows keep their place in the table; binned ones are not loaded.
  ASSERT_TRUE(store.upsert({history_row(ids[3], 17), history_row(ids[900], -5)}));
  ASSERT_TRUE(store.remove(ids[10]));
  // The expected order comes from SQLite itself. The tool's result has no final newline, so one is
  // added to match the list built below, where each id ends with one.
  const std::string expected =
      sqlite3_cli(file_, "SELECT id FROM messages WHERE deleted_at = 0 ORDER BY ts_ms ASC;") + "\n";
  // Read on the store's connection alone, and in slices on connections of
  // their own.
  for (const std::size_t slicesFrom : {std::size_t{1'000'000}, std::size_t{1}}) {
    SCOPED_TRACE(slicesFrom);
    HistoryStore::testLoadSlicesFrom(slicesFrom);
    std::string loaded;
    for (const SlotMessage& row : store.loadAll()) loaded += row.message.id + "\n";
    EXPECT_EQ(loaded, expected);
    // Checks the number of rows on its own against the table, so the comparison does not rest on
    // the id list alone.
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), '\n'),
              std::stol(sqlite3_cli(file_, "SELECT count(*) FROM messages WHERE deleted_at = 0;")));
  }
  // Rows come back whole from every slice.
  HistoryStore::testLoadSlicesFrom(1);
  const std::vector<SlotMessage> sliced = store.loadAll();
  HistoryStore::testLoadSlicesFrom(1'000'000);
  const std::vector<SlotMessage> whole = store.loadAll();
  ASSERT_EQ(sliced.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(describe(sliced[i]), describe(whole[i])) << i;
  }
}

// The slices the readers share: a band of rowids purged (slices with no
// row), binned rows among the live ones, and stamps that follow the table
// or run against it. Every road gives the serial read's rows, in its order.
TEST_F(HistoryStoreTest, SlicedLoadsGiveTheSerialReadsRowsInOrder) {
  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending);
    std::filesystem::remove(file_);
    HistoryStore store(qpath());
    std::vector<SlotMessage> rows;
    for (int i = 0; i < 900; ++i) {
      // 7919 shares no factor with 900, so the ids run through all of s0 to s899 once, in
      // scattered order: i = 1 gives s719. Dividing by 3 gives every three neighbours one stamp,
      // rising or falling with the table.
      rows.push_back(history_row("s" + std::to_string((i * 7919) % 900), ascending ? i / 3 : 1000 - i / 3));
    }
    ASSERT_TRUE(store.upsert(rows));
    // In the new table row i has rowid i + 1, so this removes 400 neighbouring rows, those with i
    // from 199 to 598.
    sqlite3_cli(file_, "DELETE FROM messages WHERE rowid BETWEEN 200 AND 599;");
    // These positions lie outside the purged band, so each removal finds its row; 899 is the last
    // of the table.
    for (const int binned : {3, 650, 899}) ASSERT_TRUE(store.remove(rows[static_cast<std::size_t>(binned)].message.id));
    HistoryStore::testLoadSlicesFrom(1'000'000);
    const std::vector<SlotMessage> whole = store.loadAll();
    // 900 rows less the 400 purged and the 3 binned. Checking the count first keeps the comparison
    // below from passing on two equally short lists.
    ASSERT_EQ(whole.size(), 497u);
    HistoryStore::testLoadSlicesFrom(1);
    const std::vector<SlotMessage> sliced = store.loadAll();
    ASSERT_EQ(sliced.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(describe(sliced[i]), describe(whole[i])) << i;
    // The nodes moved into a map hold the same rows under their ids.
    tandrel::SlotMessagesById byId;
    EXPECT_TRUE(store.loadAllRows().moveInto(byId));
    ASSERT_EQ(byId.size(), whole.size());
    // at() throws for a missing id where operator[] would quietly add an empty row to the map.
    for (const SlotMessage& row : whole) EXPECT_EQ(describe(byId.at(row.message.id)), describe(row));
  }
}

TEST_F(HistoryStoreTest, ReadMarksWriteOnceAndSurviveReopening) {
  {
    HistoryStore store(qpath());
    store.markRead("x");
    // A repeated mark must not add a second entry, and taking back a mark that was never set, as
    // below, must do no harm.
    store.markRead("x");
    store.markRead("y");
    store.markUnread("never-marked");
    store.markUnread("y");
  }
  EXPECT_EQ(sqlite3_cli(file_, "SELECT group_concat(id) FROM read_marks;"), "x");
  // Opened anew, so that the set is read from the file: x is still there, and y, marked and then
  // unmarked, does not return.
  HistoryStore store(qpath());
  EXPECT_EQ(store.readIds(), std::set<std::string>{"x"});
}

}  // namespace
}  // namespace tandrel::desktop
