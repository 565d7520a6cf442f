#pragma once

#include <QString>

class QSettings;

#include "desktop/profile/ui_text_size.h"

namespace tandrel::desktop {

// The interface's colour scheme; a per-profile choice ("ui/theme").
enum class Theme : int { Dark = 0, Light = 1 };

Theme savedTheme();
// The theme a settings file holds ("ui/theme"), as savedTheme reads it.
Theme themeIn(const QSettings& settings);
void saveTheme(Theme theme);
QString themeLabel(Theme theme);
// A named palette role ("text", "dim", "accent", "good", "warn", "bad" ...)
// for pages that paint themselves; an unknown name gives the text colour.
QString themeColor(Theme theme, const QString& name);
// The application style sheet: the template filled from the theme's palette
// and the text size's font classes.
QString styleSheetFor(Theme theme, UiTextSize textSize);
// Puts that style sheet on the application: at the start, and at once when
// the operator picks another theme or text size.
void applyTheme(Theme theme, UiTextSize textSize);
// Whether widgets not on screen at the last switch still wait to take its
// sheet (they take it in the event loop's next turns, or as they show).
bool themeCatchUpPending();
// The pixel size of a font class of the style sheet ("content", "subtitle",
// "secondary", "tiny", "heading", "pageTitle") for pages that paint their
// own text; an unknown class gives the content size.
int themeFontPx(UiTextSize textSize, const QString& role);

// The template as written, placeholders and all (for its tests).
QString styleSheetTemplate();

}  // namespace tandrel::desktop
