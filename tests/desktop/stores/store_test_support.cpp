/*
 * Gives the store tests an application object, a look at a database through the sqlite3 program, a
 * polling wait and a capture of Qt warnings. The capture works through the globals below: the
 * constructor sets the list and installs the handler, the handler fills the list under the mutex,
 * and the destructor undoes both. As there is one list and one saved handler, only one capture may
 * live at a time.
 */
#include "tests/desktop/stores/store_test_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <thread>

namespace keldrin::test {
namespace {

std::mutex store_support_warning_mutex;
std::vector<std::string>* store_support_warnings = nullptr;
QtMessageHandler store_support_previous_handler = nullptr;

void store_support_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  {
    // The lock ends with this block, so the previous handler runs without it.
    std::lock_guard lock(store_support_warning_mutex);
    if (store_support_warnings != nullptr && type == QtWarningMsg) {
      store_support_warnings->push_back(text.toStdString());
      return;
    }
  }
  if (store_support_previous_handler != nullptr) store_support_previous_handler(type, context, text);
}

}  // namespace

void ensure_qt_app() {
  // QCoreApplication keeps references to argc and argv, so they have to live as long as it does.
  static int argc = 1;
  static char name[] = "keldrin-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = QCoreApplication::instance() != nullptr
                                          ? QCoreApplication::instance()
                                          : new QCoreApplication(argc, argv);
  (void)instance;
}

std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  QProcess process;
  process.start(QStringLiteral("sqlite3"), {QString::fromStdString(db.string()), QString::fromStdString(sql)});
  // Failures come back as text, so a comparison with the expected output fails and shows the
  // reason.
  if (!process.waitForFinished(60000)) return "<sqlite3 did not finish>";
  std::string out = process.readAllStandardOutput().toStdString();
  const std::string err = process.readAllStandardError().toStdString();
  if (!err.empty()) out += "<stderr>" + err;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that became true during the final sleep.
  return done();
}

WarningCapture::WarningCapture() {
  std::lock_guard lock(store_support_warning_mutex);
  store_support_warnings = new std::vector<std::string>();
  store_support_previous_handler = qInstallMessageHandler(store_support_handler);
}

WarningCapture::~WarningCapture() {
  // The handler goes before the list is deleted.
  qInstallMessageHandler(store_support_previous_handler);
  std::lock_guard lock(store_support_warning_mutex);
  delete store_support_warnings;
  store_support_warnings = nullptr;
}

std::vector<std::string> WarningCapture::messages() const {
  std::lock_guard lock(store_support_warning_mutex);
  return *store_support_warnings;
}

int WarningCapture::count_containing(const std::string& part) const {
  int n = 0;
  for (const std::string& m : messages()) n += m.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  // With an error code the call does not throw; any error, not just a missing file, gives 0.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace keldrin::test
