/*
 * Keeps the screen cursor, places and widens windows, joins texts with separators, reads
 * fixed-layout HTTP dates, checks names and gives system error texts. The cursor functions share
 * g_screenCursor and g_overrideActive. ApplyCursor keeps at most one override cursor of its own on
 * Qt's stack, changing it rather than pushing another, and SetScreenCursor decides whether pending
 * events are processed before or after that change. StrToInt accepts plain digits only and raises
 * EConvertError otherwise, and ParseHttpDate relies on it for every number it reads.
 */
#include "ZelFunctions.h"

#include <QCoreApplication>
#include <QDir>
#include <QCursor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

#include <clocale>
#include <cstring>
#include <locale.h>

namespace {

// The screen cursor as the application set it; crDefault while no cursor is forced.
TCursor g_screenCursor = crDefault;
// Set while this module's override cursor is on Qt's stack, so that the restore happens once and
// only for the cursor pushed here.
bool g_overrideActive = false;

// Identifiers not listed, crArrow (-2) among them, show the arrow; -13 and -18 both give the
// forbidden sign.
Qt::CursorShape ShapeOf(TCursor cursor) {
    switch (cursor) {
        case crHourGlass: return Qt::WaitCursor;
        case crHandPoint: return Qt::PointingHandCursor;
        case -1: return Qt::BlankCursor;
        case -3: return Qt::CrossCursor;
        case -4: return Qt::IBeamCursor;
        case -6: return Qt::SizeBDiagCursor;
        case -7: return Qt::SizeVerCursor;
        case -8: return Qt::SizeFDiagCursor;
        case -9: return Qt::SizeHorCursor;
        case -10: return Qt::UpArrowCursor;
        case -12: return Qt::DragMoveCursor;
        case -13:
        case -18: return Qt::ForbiddenCursor;
        case -14: return Qt::SplitHCursor;
        case -15: return Qt::SplitVCursor;
        case -17: return Qt::WaitCursor;
        case -19: return Qt::BusyCursor;
        case -20: return Qt::WhatsThisCursor;
        case -22: return Qt::SizeAllCursor;
        default: return Qt::ArrowCursor;
    }
}

// The identifier is recorded even with no GUI application, so SetScreenCursor still returns the
// last one requested.
void ApplyCursor(TCursor cursor) {
    g_screenCursor = cursor;
    if (!qGuiApp) return;
    if (cursor == crDefault) {
        if (g_overrideActive) QGuiApplication::restoreOverrideCursor();
        g_overrideActive = false;
    } else if (g_overrideActive) {
        QGuiApplication::changeOverrideCursor(QCursor(ShapeOf(cursor)));
    } else {
        QGuiApplication::setOverrideCursor(QCursor(ShapeOf(cursor)));
        g_overrideActive = true;
    }
}

void ProcessMessages() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

// Every code unit up to U+0020 counts as blank, so control characters do too.
bool IsBlank(char16_t c) { return c <= u' '; }

// A field of decimal digits only; anything else is the platform's conversion error.
int StrToInt(const QString& text) {
    // At most nine digits, so toInt cannot overflow: "999999999" passes, "1234567890" raises.
    // Signs, blanks and the empty text raise too.
    bool digits = !text.isEmpty() && text.size() <= 9;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) digits = false;
    if (!digits) throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return text.toInt();
}

}  // namespace

// Example: from crDefault, SetScreenCursor(crHourGlass) returns crDefault; handing that back later
// processes events under the hourglass, then restores Qt's cursor.
TCursor SetScreenCursor(TCursor newCursor) {
    const TCursor previous = g_screenCursor;
    if (newCursor == crHourGlass) {
        ApplyCursor(newCursor);
        ProcessMessages();
    } else {
        if (previous == crHourGlass) ProcessMessages();
        ApplyCursor(newCursor);
    }
    return previous;
}

void PlaceOnScreenOf(QWidget* window, const QWidget* reference) {
    if (!window) return;
    // The reference's top-level window gives the screen and the frame.
    const QWidget* owner = reference ? reference->window() : nullptr;
    QScreen* screen = owner ? owner->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The frame around the reference window once it has been on screen (it keeps it while hidden).
    QMargins frame;
    // Only a window that has been created has a frame geometry that differs from its geometry.
    if (owner && owner->testAttribute(Qt::WA_WState_Created)) {
        const QRect outer = owner->frameGeometry();
        const QRect inner = owner->geometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    }
    // Activating the layout first makes minimumSize reflect the contents.
    if (QLayout* layout = window->layout()) layout->activate();
    // Example: area 1920x1040, frame 8/31/8/8: room 1904x1001; a 2000x800 window becomes 1904x800
    // and its framed outline 1920x839 is centred on the area.
    const QSize room = area.size().shrunkBy(frame);
    const QSize size = window->size().boundedTo(room).expandedTo(window->minimumSize());
    window->resize(size);
    QRect outer(QPoint(), size.grownBy(frame));
    outer.moveCenter(area.center());
    // A window larger than the area keeps its title bar on the screen.
    outer.moveTopLeft(QPoint(std::max(outer.left(), area.left()), std::max(outer.top(), area.top())));
    window->move(outer.topLeft());
}

void WidenForTitle(QWidget* window) {
    if (!window) return;
    // Title bars often set their text in bold; beside it they hold the window's icon and buttons.
    constexpr int kTitleBarReserve = 160;
    QFont font = window->font();
    font.setBold(true);
    // The window only ever grows, to the bold title's width plus the reserve, and it takes the
    // size hint's height.
    const int wanted = QFontMetrics(font).horizontalAdvance(window->windowTitle()) + kTitleBarReserve;
    const QSize hint = window->sizeHint();
    if (hint.width() < wanted) window->resize(wanted, hint.height());
}

void AddWithSeparator(QString& text, const QString& item, const QString& separator) {
    // Empty or all-blank text gets no separator but keeps its blanks: "  " with "a" gives "  a".
    bool blank = true;
    for (QChar c : text)
        if (!IsBlank(c.unicode())) blank = false;
    if (!blank) text += separator;
    text += item;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" gives "06" at 6, "Nov" at 9, "1994" at 13, "08" at 18, "49" at
// 21 and "37" at 24. The weekday is never checked, and a text shifted by one character raises.
QDateTime ParseHttpDate(const QString& value) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Positions counted from 1, as in the header's fixed layout.
    const auto field = [&value](int pos, int len) { return value.mid(pos - 1, len); };

    const int day = StrToInt(field(6, 2));
    const QString monthName = field(9, 3);
    // The month name has to match case exactly.
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (monthName == QLatin1String(kMonths[i])) month = i + 1;
    if (month == 0) throw EConvertError(QStringLiteral("Invalid month string in date"));
    const int year = StrToInt(field(13, 4));
    const int hour = StrToInt(field(18, 2));
    const int minute = StrToInt(field(21, 2));
    const int second = StrToInt(field(24, 2));

    // Year 0000 raises here; QDate::isValid rejects dates such as 31 Feb.
    if (year < 1 || year > 9999 || !QDate::isValid(year, month, day) ||
        !QTime::isValid(hour, minute, second, 0))
        throw EConvertError(QStringLiteral("Invalid argument to date encode"));
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, 0), Qt::LocalTime);
}

bool UnsafePathComponent(const QString& name) {
    return name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
           name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)) ||
           QDir::isAbsolutePath(name);
}

// An empty folder gives "/".
QString WithTrailingSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

QString SystemText(int code) {
    // The C library's text in Hungarian where it has one: with the hu_HU.UTF-8 locale installed,
    // whatever the program's own locale; otherwise in that locale's language.
    static const locale_t hungarian = ::newlocale(LC_ALL_MASK, "hu_HU.UTF-8", locale_t(nullptr));
    if (hungarian) return QString::fromUtf8(::strerror_l(code, hungarian));
    char buf[512];
    // The GNU strerror_r returns the text, which need not be in buf.
    return QString::fromLocal8Bit(strerror_r(code, buf, sizeof buf));
}
