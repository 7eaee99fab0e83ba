// A cloud request made with the window answering: the request runs on a helper thread while the
// window's thread keeps handling events, the cursor shows that work goes on, and after a moment a
// small modal box says what is awaited and offers "Mégsem". Mégsem, Esc on the box and a
// termination request (SIGTERM, SIGINT) stop the request; the program then ends once the request
// has returned, which the stop test makes take well under a second.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// The stop test handed to the work: true once the user or a termination request asked to stop.
using TCloudStopTest = std::function<bool()>;

// Runs `work` on a helper thread and waits for it while the window answers (events handled at
// least every 20 ms; user input only once the box is up, so nothing else can be started
// meanwhile). An exception of `work` is raised here, on the window's thread. True when the work
// ran to its end unasked; false when it was asked to stop (it has returned by then).
bool RunCloudRequest(QWidget* parent, const QString& text, const std::function<void(const TCloudStopTest&)>& work);

// The object name of the waiting box, for tests that press its Mégsem.
extern const char* const kCloudWaitBoxName;
