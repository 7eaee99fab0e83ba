// Runs a form modally with an event loop of its own that only the form's finish ends.
//
// QDialog::exec() returns as soon as the dialog is hidden, so a form that hides itself while it
// works (the backup settings form during a run, the progress form in the notification area)
// would end its modal showing early. Here the loop ends only when the form finishes
// (QDialog::done, which every accept, reject and close passes through) or is destroyed.
#pragma once

class QDialog;
class QWidget;

class TModalRunner {
public:
    // Shows `form` application-modal and waits for its finish; returns its result. Closing a form
    // shown this way never ends the program. When the application's event loops are told to end
    // (the program quits) the wait ends too and the form's result so far is returned.
    // The form opens centred on the screen of `placeNear` (by default its parent), cut down to fit.
    static int Run(QDialog* form, const QWidget* placeNear = nullptr);
};
