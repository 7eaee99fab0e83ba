// What the program entry does to the application object before the first window: the rules of
// how the program ends (AppTermination.h), Qt's own texts in Hungarian, and password fields that
// mask with "*".
#pragma once

// Call once the application object exists; later calls change nothing.
void SetupApplication();
