/*
 * Checks who gets a wheel notch over a combo box, spin box or slider inside a scroll area. Each
 * case builds a fresh Page, picks a control through the kControls table, sends one notch and looks
 * at the control's value and the page's scroll bar. In a marked area the page scrolls unless the
 * control has the focus; in an unmarked one the control takes the notch.
 */
#include "desktop/widgets/focused_wheel.h"

#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

#include "tests/desktop/profile/profile_test_support.h"
#include "tests/desktop/widgets/wheel_support.h"

namespace {

using keldrin::test::wheelNotchOver;

// A page taller than its area, with one control of each kind in it.
struct Page {
  // The controls start without a parent. The column hands them to body and setWidget hands body to
  // the area, whose destructor then deletes them all.
  QScrollArea area;
  QComboBox* combo = new QComboBox;
  QSpinBox* spin = new QSpinBox;
  QSlider* slider = new QSlider(Qt::Horizontal);
  QLineEdit* other = new QLineEdit;
  explicit Page(bool marked) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    for (int i = 0; i < 5; ++i) combo->addItem(QString::number(i));
    spin->setRange(0, 10);
    // Starting at 5 of 10, the value can move either way, so a notch that reaches the control
    // always shows.
    spin->setValue(5);
    slider->setRange(0, 10);
    slider->setValue(5);
    column->addWidget(other);
    for (QWidget* w : std::initializer_list<QWidget*>{combo, spin, slider}) column->addWidget(w);
    // A resizable body would otherwise fit itself to the 200-pixel area and leave the scroll bar
    // no range.
    column->addSpacing(2000);
    area.setWidget(body);
    area.setWidgetResizable(true);
    area.resize(300, 200);
    if (marked) tandrel::desktop::scrollWheelPassesUnfocusedControls(&area);
    area.show();
    area.activateWindow();
    // Focus counts only in the active window. This is an EXPECT because a gtest ASSERT returns
    // from the function and cannot be used in a constructor.
    EXPECT_TRUE(keldrin::test::becameActive(&area));
  }
};

struct Control {
  const char* name;
  std::function<QWidget*(Page&)> widget;
  std::function<int(Page&)> value;
};

const Control kControls[] = {
    {"combo box", [](Page& p) { return p.combo; }, [](Page& p) { return p.combo->currentIndex(); }},
    {"spin box", [](Page& p) { return p.spin; }, [](Page& p) { return p.spin->value(); }},
    {"slider", [](Page& p) { return p.slider; }, [](Page& p) { return p.slider->value(); }},
};

TEST(FocusedWheel, AnUnfocusedControlLetsTheWheelScrollThePage) {
  keldrin::test::qtApp();
  for (const Control& control : kControls) {
    SCOPED_TRACE(control.name);
    Page page(true);
    // The line edit takes the focus so that none of the tested controls holds it.
    page.other->setFocus();
    QWidget* widget = control.widget(page);
    EXPECT_NE(widget->focusPolicy(), Qt::WheelFocus);
    const int before = control.value(page);
    wheelNotchOver(widget);
    EXPECT_EQ(control.value(page), before);
    EXPECT_FALSE(widget->hasFocus());
    EXPECT_GT(page.area.verticalScrollBar()->value(), 0) << "the page did not scroll";
  }
}

TEST(FocusedWheel, AFocusedControlOrAnUnmarkedAreaTakesTheWheel) {
  keldrin::test::qtApp();
  for (const bool marked : {true, false}) {
    for (const Control& control : kControls) {
      SCOPED_TRACE(std::string(control.name) + (marked ? " focused" : " unmarked"));
      Page page(marked);
      QWidget* widget = control.widget(page);
      if (marked) widget->setFocus();
      const int before = control.value(page);
      wheelNotchOver(widget);
      EXPECT_NE(control.value(page), before);
      EXPECT_EQ(page.area.verticalScrollBar()->value(), 0);
    }
  }
}

}  // namespace
