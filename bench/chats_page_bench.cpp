// The Chats page on a hub whose history holds 10^5 rows in 10^4
// conversations: a keystroke in the search box (cache warm, and the first
// one after a new message), filing one new message, a full index build,
// refreshes with nothing and with one message changed, a full list rebuild,
// opening a conversation of 10^5 messages, a search started and ended in
// it, one scroll step of list and thread, a mail note in a conversation
// showing all the notes it keeps, and a send into a conversation not kept yet.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QListWidget>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_engine_profile.h"
#include "bench/bench_page_hub.h"
#include "bench/support/bench_teardown.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/support/loopback_audio.h"

namespace {

using tandrel::SlotMessage;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::EngineController;

constexpr std::uint64_t kChatRows = 100'000;
constexpr std::uint64_t kConversations = 10'000;

QApplication& chats_bench_app() {
  static int argc = 1;
  static char program[] = "keldrin-bench";
  static char* argv[] = {program, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

std::int64_t chats_bench_ms(std::uint64_t back) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() -
         static_cast<std::int64_t>(back) * 1000;
}

SlotMessage chats_bench_row(const std::string& id, std::int64_t ms, const std::string& peer, bool incoming) {
  SlotMessage row;
  row.slot = 0;
  row.message.id = id;
  row.message.timestamp = tandrel::WallTime(std::chrono::milliseconds(ms));
  row.message.source = incoming ? peer : "ab1cd";
  row.message.dest = incoming ? "ab1cd" : peer;
  row.message.incoming = incoming;
  row.message.body = "an ordinary chat line of ordinary length, " + id;
  row.message.delivery = incoming ? tandrel::DeliveryState::delivered : tandrel::DeliveryState::sent;
  row.message.mode = tandrel::FsqMode::fsq3;
  row.message.snr = -5.0;
  return row;
}

struct ChatsBench {
  keldrin::test::LoopbackAudioPair pair;
  std::unique_ptr<EngineController> hub;
  std::unique_ptr<ChatsPage> page;
  std::uint64_t added = 0;
};

// A hub over a profile of `rows` rows in `conversations` conversations, its page shown.
// With `running` the radio stays on, so the page can send.
std::map<std::string, std::unique_ptr<ChatsBench>>& chats_benches() {
  static std::map<std::string, std::unique_ptr<ChatsBench>> made;
  return made;
}

ChatsBench& chats_bench(const char* name, std::uint64_t conversations, bool running = false) {
  auto& slot = chats_benches()[name];
  if (slot) return *slot;
  chats_bench_app();
  // The pages go before main returns, while Qt's statics still stand (a
  // line edit's clear button animates on its first text; destroyed after
  // the animations' table, it reads freed memory).
  if (chats_benches().size() == 1) {
    keldrin_bench_at_end([] {
      for (auto& [key, bench] : chats_benches()) {
        bench->page.reset();
        bench->hub.reset();
      }
    });
  }
  slot = std::make_unique<ChatsBench>();
  ChatsBench& b = *slot;
  keldrin_bench_history_profile(name, kChatRows, [conversations](std::uint64_t n) {
    return chats_bench_row("row-" + std::to_string(n), chats_bench_ms(kChatRows - n), "s" + std::to_string(n % conversations),
                           n % 2 == 0);
  });
  b.hub = keldrin_bench_page_hub(b.pair, running);
  b.page = std::make_unique<ChatsPage>(b.hub.get());
  b.page->resize(1000, 700);
  b.page->show();
  b.page->openChat(QStringLiteral("s1"));
  return b;
}

void chats_bench_add(ChatsBench& b, const std::string& peer) {
  const std::string id = "new-" + std::to_string(b.added++);
  b.hub->upsertAxMessage(chats_bench_row(id, chats_bench_ms(0), peer, true), true);
}

void BM_FileOneNewMessage(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  const bool projection = false;
  for (auto _ : state) {
    state.PauseTiming();
    chats_bench_add(b, "s77");
    state.ResumeTiming();
    b.page->syncConversationIndex(projection);
  }
}
BENCHMARK(BM_FileOneNewMessage)->Unit(benchmark::kMillisecond)->Iterations(2000);

void BM_FullIndexBuild(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  bool projection = false;
  for (auto _ : state) {
    projection = !projection;  // a changed index key rebuilds in full
    b.page->syncConversationIndex(projection);
  }
  b.page->syncConversationIndex(false);
  state.counters["rows"] = static_cast<double>(b.page->conversationIndex().rows.size());
}
BENCHMARK(BM_FullIndexBuild)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_RefreshNothingChanged(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  b.page->refresh();
  for (auto _ : state) b.page->refresh();
}
BENCHMARK(BM_RefreshNothingChanged)->Unit(benchmark::kMillisecond);

void BM_RefreshAfterOneMessageInTheOpenConversation(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  const std::uint64_t filedBefore = b.page->testIndexRowsRead();
  const std::uint64_t filledBefore = b.page->testLinesFilled();
  for (auto _ : state) {
    state.PauseTiming();
    // The event loop's turns between two messages, as in the program: each
    // refresh queues its scroll restore, and timers left queued would make
    // every later refresh slower to queue its own.
    QApplication::processEvents();
    chats_bench_add(b, "s1");  // the hub's own filing of the row is not the page's
    state.ResumeTiming();
    b.page->refresh();
  }
  const double refreshes = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["rows_filed_per_refresh"] = static_cast<double>(b.page->testIndexRowsRead() - filedBefore) / refreshes;
  state.counters["lines_filled_per_refresh"] = static_cast<double>(b.page->testLinesFilled() - filledBefore) / refreshes;
}
BENCHMARK(BM_RefreshAfterOneMessageInTheOpenConversation)->Unit(benchmark::kMillisecond);

// What the page does when the open conversation's station changes its
// capability record: the header's facts read again, the thread kept.
void BM_HeaderUpdateOfTheOpenConversation(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  for (auto _ : state) Q_EMIT b.hub->capabilityRecordChanged(QStringLiteral("s1"), 0);
}
BENCHMARK(BM_HeaderUpdateOfTheOpenConversation)->Unit(benchmark::kMillisecond);

void BM_FullListRebuild(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  auto* list = b.page->findChild<QListWidget*>(QStringLiteral("conversationList"));
  QFont font = b.page->font();
  const double size = font.pointSizeF();
  std::uint64_t builds = 0;
  QMetaObject::invokeMethod(b.page.get(), "testConversationBuilds", Q_RETURN_ARG(std::uint64_t, builds));
  const std::uint64_t before = builds;
  bool larger = false;
  for (auto _ : state) {
    larger = !larger;  // the font size is part of every row's layout: the whole list is built anew
    font.setPointSizeF(larger ? size + 0.5 : size);
    b.page->setFont(font);
    b.page->refresh();
  }
  QMetaObject::invokeMethod(b.page.get(), "testConversationBuilds", Q_RETURN_ARG(std::uint64_t, builds));
  state.counters["rows"] = static_cast<double>(list->count());
  state.counters["rebuilds"] = static_cast<double>(builds - before);
}
BENCHMARK(BM_FullListRebuild)->Unit(benchmark::kMillisecond);

void BM_ListScrollStep(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  auto* list = b.page->findChild<QListWidget*>(QStringLiteral("conversationList"));
  QScrollBar* bar = list->verticalScrollBar();
  for (auto _ : state) {
    bar->setValue(bar->value() + bar->singleStep() > bar->maximum() ? 0 : bar->value() + bar->singleStep() * 3);
    list->viewport()->repaint();
  }
}
BENCHMARK(BM_ListScrollStep)->Unit(benchmark::kMillisecond);

void BM_OpenALargeConversation(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page-one-peer", 1);
  bool other = false;
  for (auto _ : state) {
    other = !other;
    b.page->openChat(other ? QStringLiteral("s0") : QStringLiteral("allcall"));
  }
  state.counters["rows"] = static_cast<double>(b.page->conversationIndex().memberRowIds(QStringLiteral("s0")).size());
}
BENCHMARK(BM_OpenALargeConversation)->Unit(benchmark::kMillisecond)->Iterations(10);

// A search started and ended in the open conversation of 10^5 messages:
// starting draws every line of it (the filter then hides those without the
// text), ending goes back to the newest lines.
void chats_bench_search_large(benchmark::State& state, bool timeTheStart) {
  ChatsBench& b = chats_bench("chats-page-one-peer", 1);
  b.page->openChat(QStringLiteral("s0"));
  auto* search = b.page->findChild<QLineEdit*>(QStringLiteral("chatSearch"));
  auto* scroll = b.page->findChild<QAbstractScrollArea*>(QStringLiteral("threadScroll"));
  auto* rows = scroll ? qobject_cast<QAbstractItemView*>(scroll) : nullptr;
  search->clear();
  QApplication::processEvents();
  double drawn = 0;
  for (auto _ : state) {
    if (!timeTheStart) state.PauseTiming();
    search->setText(QStringLiteral("row-1"));
    QApplication::processEvents();  // the view lays its rows out
    if (rows) drawn = rows->model()->rowCount();
    if (!timeTheStart) state.ResumeTiming();
    if (timeTheStart) state.PauseTiming();
    search->clear();
    QApplication::processEvents();
    if (timeTheStart) state.ResumeTiming();
  }
  state.counters["rows_while_searching"] = drawn;
  state.counters["rows_after"] = rows ? rows->model()->rowCount() : 0;
}

void BM_SearchStartsInALargeConversation(benchmark::State& state) { chats_bench_search_large(state, true); }
BENCHMARK(BM_SearchStartsInALargeConversation)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SearchEndsInALargeConversation(benchmark::State& state) { chats_bench_search_large(state, false); }
BENCHMARK(BM_SearchEndsInALargeConversation)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first search after the conversation is opened again: no line of it
// was filled or measured for a search yet.
void BM_FirstSearchAfterOpeningALargeConversation(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page-one-peer", 1);
  auto* search = b.page->findChild<QLineEdit*>(QStringLiteral("chatSearch"));
  for (auto _ : state) {
    state.PauseTiming();
    search->clear();
    b.page->openChat(QStringLiteral("allcall"));
    b.page->openChat(QStringLiteral("s0"));
    QApplication::processEvents();
    state.ResumeTiming();
    search->setText(QStringLiteral("row-1"));
    QApplication::processEvents();
  }
  search->clear();
  QApplication::processEvents();
}
BENCHMARK(BM_FirstSearchAfterOpeningALargeConversation)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ThreadScrollStep(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page-one-peer", 1);
  b.page->openChat(QStringLiteral("s0"));
  auto* scroll = b.page->findChild<QAbstractScrollArea*>(QStringLiteral("threadScroll"));
  QApplication::processEvents();
  QScrollBar* bar = scroll->verticalScrollBar();
  for (auto _ : state) {
    bar->setValue(bar->value() - bar->singleStep() * 3 < 0 ? bar->maximum() : bar->value() - bar->singleStep() * 3);
    scroll->viewport()->repaint();
  }
}
BENCHMARK(BM_ThreadScrollStep)->Unit(benchmark::kMillisecond);

// A mail note in an open conversation already showing the 200 notes it keeps:
// the oldest is let go and the new one drawn.
void BM_MailNoteWithTheNotesFull(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  b.page->openChat(QStringLiteral("s1"));
  std::uint64_t n = 0;
  for (; n < 200; ++n) b.page->noteMailActivity(QStringLiteral("s1"), QStringLiteral("Letter %1 waits").arg(n));
  std::uint64_t built = 0;
  QMetaObject::invokeMethod(b.page.get(), "testLineWidgetsBuilt", Q_RETURN_ARG(std::uint64_t, built));
  const std::uint64_t before = built;
  for (auto _ : state) b.page->noteMailActivity(QStringLiteral("s1"), QStringLiteral("Letter %1 waits").arg(n++));
  QMetaObject::invokeMethod(b.page.get(), "testLineWidgetsBuilt", Q_RETURN_ARG(std::uint64_t, built));
  state.counters["lines_drawn_per_note"] =
      static_cast<double>(built - before) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_MailNoteWithTheNotesFull)->Unit(benchmark::kMillisecond)->Iterations(100);

// One plain chat typed into the open conversation and sent with the button:
// the page's whole send path and the hub's queueing of it.
void BM_SendPlainChat(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page-send", kConversations, true);
  auto* input = b.page->findChild<QLineEdit*>(QStringLiteral("composeInput"));
  auto* send = b.page->findChild<QPushButton*>(QStringLiteral("sendButton"));
  b.page->openChat(QStringLiteral("w1aw"));  // an address FSQ carries
  b.page->refresh();  // the bar follows the open conversation and the running radio
  const std::size_t rowsBefore = b.hub->history().size();
  int refused = 0;
  tandrel::desktop::setPromptHook([&refused](const tandrel::desktop::PromptRequest&) {
    ++refused;
    return tandrel::desktop::PromptAnswer{};
  });
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    input->setText(QStringLiteral("a plain chat line of ordinary length, %1").arg(++n));
    state.ResumeTiming();
    send->click();
  }
  tandrel::desktop::setPromptHook(nullptr);
  state.counters["refused"] = refused;
  state.counters["sent"] = static_cast<double>(b.hub->history().size() - rowsBefore);
}
BENCHMARK(BM_SendPlainChat)->Unit(benchmark::kMillisecond)->Iterations(20);

// One plain chat sent into a conversation the list does not keep yet (a
// reply to a station first heard, say): the send keeps it, which writes the
// page's stored list of conversations. Measured is the window's thread;
// the write itself is let land outside the timing. Run with
// LD_PRELOAD=bench_support_slow_flush.so to see it on a busy disk.
void BM_SendPlainChatToANewConversation(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page-send-new", kConversations, true);
  auto* input = b.page->findChild<QLineEdit*>(QStringLiteral("composeInput"));
  auto* send = b.page->findChild<QPushButton*>(QStringLiteral("sendButton"));
  int refused = 0;
  tandrel::desktop::setPromptHook([&refused](const tandrel::desktop::PromptRequest&) {
    ++refused;
    return tandrel::desktop::PromptAnswer{};
  });
  const std::size_t rowsBefore = b.hub->history().size();
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.page->openChat(QStringLiteral("n%1xyz").arg(++n));
    b.page->refresh();
    input->setText(QStringLiteral("a plain chat line of ordinary length, %1").arg(n));
    state.ResumeTiming();
    send->click();
    state.PauseTiming();
    tandrel::desktop::settleSettingsWrites();
    state.ResumeTiming();
  }
  tandrel::desktop::setPromptHook(nullptr);
  state.counters["refused"] = refused;
  state.counters["sent"] = static_cast<double>(b.hub->history().size() - rowsBefore);
}
BENCHMARK(BM_SendPlainChatToANewConversation)->Unit(benchmark::kMillisecond)->Iterations(20);

// One keystroke in the compose box: the note under it worked out afresh
// (syntax, route checks, the request or route sentence).
void BM_ComposeHintKeystroke(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page-send", kConversations, true);
  auto* input = b.page->findChild<QLineEdit*>(QStringLiteral("composeInput"));
  input->clear();
  const QString line = QStringLiteral("q1aaa;q3ccc;s1 are you hearing the net tonight?");
  qsizetype at = 0;
  for (auto _ : state) {
    if (at == line.size()) {
      state.PauseTiming();
      input->clear();
      at = 0;
      state.ResumeTiming();
    }
    input->insert(line.mid(at++, 1));
  }
}
BENCHMARK(BM_ComposeHintKeystroke)->Unit(benchmark::kMillisecond);
// One keystroke in the search box, the texts of every row already cached.
void BM_SearchKeystrokeWarmCache(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  auto* search = b.page->findChild<QLineEdit*>(QStringLiteral("chatSearch"));
  search->setText(QStringLiteral("row-1234"));
  bool longer = false;
  for (auto _ : state) {
    longer = !longer;
    search->setText(longer ? QStringLiteral("row-12345") : QStringLiteral("row-1234"));
  }
  search->clear();
}
BENCHMARK(BM_SearchKeystrokeWarmCache)->Unit(benchmark::kMillisecond)->Iterations(50);

// The first keystroke after a new message: only that row's text is made.
void BM_SearchFirstKeystrokeAfterANewMessage(benchmark::State& state) {
  ChatsBench& b = chats_bench("chats-page", kConversations);
  auto* search = b.page->findChild<QLineEdit*>(QStringLiteral("chatSearch"));
  search->setText(QStringLiteral("row-1234"));
  bool longer = false;
  for (auto _ : state) {
    state.PauseTiming();
    chats_bench_add(b, "s77");
    longer = !longer;
    state.ResumeTiming();
    search->setText(longer ? QStringLiteral("row-12345") : QStringLiteral("row-1234"));
  }
  search->clear();
}
BENCHMARK(BM_SearchFirstKeystrokeAfterANewMessage)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
