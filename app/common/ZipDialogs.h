// The ZIP engine's built-in dialogs as real Qt dialogs. The engine itself has no user interface;
// a program that wants its questions asked on screen hands it this implementation.
#pragma once

#include "ZipArchiver.h"

class TQtZADialogs : public za::IZADialogs {
public:
    // A modal confirmation box (question icon, caption "Confirm") with the engine's buttons.
    za::TZAModalResult Confirm(const std::string& text, std::uint32_t buttons) override;
    // The password dialog: OK gives true and the typed text in the ANSI code page (the engine's
    // password bytes); Cancel or closing the window gives false and leaves `password` alone.
    bool PasswordDialog(const std::string& caption, std::string& password) override;
};
