// General helpers: the screen cursor around long work, separated lists, HTTP dates.
#pragma once

#include <QDateTime>
#include <QString>

#include <stdexcept>

class QWidget;

// Screen cursor identifiers (16-bit, as the form definitions name them).
using TCursor = qint16;
constexpr TCursor crDefault = 0;
constexpr TCursor crArrow = -2;
constexpr TCursor crHourGlass = -11;
constexpr TCursor crHandPoint = -21;

// A text that could not be converted (a number, a month name, a date out of range).
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// Sets the application's screen cursor and returns the one in effect before the call.
// The hourglass shows at once (pending events are processed after setting it); leaving the
// hourglass processes pending events first, so that the screen has caught up.
// Callers bracket long work: they keep what the call that set the hourglass returned and hand
// it back here when the work ends, also after an error.
TCursor SetScreenCursor(TCursor newCursor);

// Puts a window that is about to be shown on the screen that holds `reference` (the window a
// form belongs to; the primary screen when there is none): its size is cut down to what the
// screen's free area holds, never below the window's minimum size, and it is centred there. The
// window manager's frame is taken as it is on the reference window.
void PlaceOnScreenOf(QWidget* window, const QWidget* reference);

// Makes a small window that is about to be shown (a question box) wide enough that its title bar
// shows the whole title beside the bar's buttons, instead of cutting it short.
void WidenForTitle(QWidget* window);

// Appends `separator` and `item` to `text`; the separator only when `text` holds more than
// blanks.
void AddWithSeparator(QString& text, const QString& item, const QString& separator);

// Reads the fixed positions of an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT"); the zone
// is not read and the result is the local date-time of those fields. Raises EConvertError.
QDateTime ParseHttpDate(const QString& value);

// The folder with a "/" at its end (added when missing).
QString WithTrailingSlash(const QString& folder);

// The system's text for the error number `code` (errno), in Hungarian where the C library has it
// in Hungarian (the hu_HU.UTF-8 locale installed), else as the program's locale gives it; safe on
// any thread.
QString SystemText(int code);

// True when a value taken from a registry row may not be used as one folder or file name: empty,
// "." or "..", or holding "/", "\" or NUL, or an absolute path.
bool UnsafePathComponent(const QString& name);
