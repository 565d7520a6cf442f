#pragma once

// Some buttons are labelled with a single symbol (ⓘ, 🗑, 📎, ＋) that not every
// machine has a font for; without one the symbol is drawn as an empty box.
// These helpers tell whether a text draws whole and, where it does not, draw
// the symbol as a small picture in the button's text colour instead.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QToolButton;

namespace tandrel::desktop {

// Whether every character of the text has a glyph in the font or in one of
// the fonts the system falls back to.
bool textDrawsWhole(const QString& text, const QFont& font);

// The text with each symbol the font cannot draw and that has a plain
// character of the same look (＋ → +) put as that character, so a sentence
// naming a button draws whole; anything else is left as it is.
QString textWithPlainStandIns(const QString& text, const QFont& font);

// Whether there is a drawn picture for the symbol.
bool hasGlyphStandIn(char32_t glyph);

// A drawn picture of one of the symbols above, `size` pixels square at the
// device pixel ratio; a null icon for any other symbol.
QIcon glyphStandInIcon(char32_t glyph, const QColor& colour, int size, qreal ratio);

// Keeps a one-symbol tool button readable: while its font cannot draw its
// text the button shows the drawn picture alone, and its text again once it
// can (after a font, style or palette change). The text itself is untouched.
void keepGlyphReadable(QToolButton* button);

}  // namespace tandrel::desktop
