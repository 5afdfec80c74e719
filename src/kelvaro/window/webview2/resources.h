/* Resource ids of the program's resource script (src/run_kelvaro.rc.in), shared with the code
   that loads them. Plain C preprocessor only: windres reads this file too. */
#pragma once

/* The program's icon: the first icon group, so Explorer, the Start-menu shortcut and the
   uninstaller entry (which all take an exe's first icon) show it too. */
#define KELVARO_ICON_ID 1
