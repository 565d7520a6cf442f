// Linked into every desktop test executable: the process's one application
// object, made before its first case whichever case that is, so that any
// case runs alone (one ctest entry a case, or --gtest_filter). Executables
// whose tests build widgets get a QApplication (KELDRIN_TEST_WIDGETS), the
// rest the QCoreApplication the hub, the stores and the links need. The
// helpers that make one on demand (qtApp(), engineApp()...) find it.
#include <QApplication>
#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

class KeldrinApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QCoreApplication::instance() != nullptr) return;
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
