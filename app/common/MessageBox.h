// The one door through which every message box of the application passes.
// Boxes are modal, captioned with the application title and their buttons are labelled in
// Hungarian ("OK", "Mégse", "Igen", "Nem", ...); tests replace the door with a handler that
// records the request and answers it.
#pragma once

#include <QString>

#include <exception>
#include <functional>

// NoIcon: a plain box without an icon.
enum class TMsgIcon { Information, Warning, Error, Question, NoIcon };

// Buttons and answers, as flags (answers are single flags).
enum TMsgButton : int {
    mbNone = 0,
    mbOK = 0x1,
    mbCancel = 0x2,
    mbYes = 0x4,
    mbNo = 0x8,
    mbAbort = 0x10,
    mbRetry = 0x20,
    mbIgnore = 0x40,
};

struct TMessageBoxRequest {
    QString Caption;
    QString Text;
    TMsgIcon Icon = TMsgIcon::Information;
    int Buttons = mbOK;
    int DefaultButton = mbOK;
};

using TMessageBoxHandler = std::function<int(const TMessageBoxRequest&)>;

// Shows a modal box and returns the button chosen (a TMsgButton flag).
int ShowMessageBox(const QString& text, TMsgIcon icon, int buttons = mbOK, int defaultButton = mbNone);

// How many boxes have been shown since the program started (tells whether a step asked the user).
quint64 MessageBoxesShown();

// Replaces the door (tests); an empty handler restores the real boxes. Returns the previous one.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler);

// Caption of every window and box. Until the start form sets it, the provisional title.
QString AppTitle();
void SetAppTitle(const QString& title);

// The application's default error box: the message with a full stop appended when its last
// character is a letter or a digit, the error icon, OK.
void ShowErrorBox(const QString& message);
QString MessageOfException(const std::exception& e);

// Runs an action of the user and shows any exception in the default error box, so that no
// exception crosses the event loop. Returns false when the action raised.
bool Guarded(const std::function<void()>& action);
