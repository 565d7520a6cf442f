// Linked into every desktop test executable: the process's one application
// object, made before its first case whichever case that is, so that any
// case runs alone (one ctest entry a case, or --gtest_filter). Executables
// whose tests build widgets get a QApplication (KELDRIN_TEST_WIDGETS), the
// rest the QCoreApplication the hub, the stores and the links need. The
// helpers that make one on demand (qtApp(), engineApp()...) find it.
#include <QApplication>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class KeldrinApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QCoreApplication::instance() != nullptr) return;
    // Each test process keeps the data root and its settings to itself,
    // and the children it starts inherit them: cases run as processes of
    // their own side by side (one ctest entry a case) would otherwise share
    // one profile, and a case that saves another theme repaints the rows
    // another case is comparing.
    if (qEnvironmentVariableIsEmpty("XDG_DATA_HOME") && qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME")) {
      static QTemporaryDir own;
      if (own.isValid()) {
        qputenv("XDG_DATA_HOME", (own.path() + QStringLiteral("/data")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (own.path() + QStringLiteral("/config")).toLocal8Bit());
      }
    }
    static int argc = 1;
    static char name[] = "keldrin_tests";
    static char* argv[] = {name, nullptr};
#ifdef KELDRIN_TEST_WIDGETS
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
#else
    new QCoreApplication(argc, argv);
#endif
  }
};

[[maybe_unused]] ::testing::Environment* const keldrin_application_environment =
    ::testing::AddGlobalTestEnvironment(new KeldrinApplicationEnvironment);

}  // namespace
