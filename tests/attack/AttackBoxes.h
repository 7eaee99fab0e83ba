// The boxes of an application road run in the attack suite's child: each one logged for the
// parent to check, a question answered Igen (a run repeated into the same target replaces what it
// holds), any other box OK.
#pragma once

#include "AttackSupport.h"
#include "common/MessageBox.h"

namespace attack {

inline void LogBoxes() {
    SetMessageBoxHandler([](const TMessageBoxRequest& box) {
        TChildLog::Get().Line("box\t" + OneLine(box.Text.toStdString()));
        return int((box.Buttons & mbYes) ? mbYes : mbOK);
    });
}

}  // namespace attack
