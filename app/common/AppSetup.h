// What the program entry does to the application object before the first window: the rules of
// how the program ends (AppTermination.h), the Hungarian locale and Qt's own texts in Hungarian
// whatever the environment's locale, and password fields that mask with "*".
#pragma once

// Call once the application object exists; later calls only set the locale again.
void SetupApplication();
