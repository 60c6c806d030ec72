// The application icon (resource 129): a loudspeaker sending sound waves, on a rounded blue tile,
// painted at run time in the sizes desktops ask for. Used for the windows and the tray icon.
//
// Threads: UI thread, after the Qt application exists.
#pragma once

#include <QIcon>

QIcon LoadAppIcon();
