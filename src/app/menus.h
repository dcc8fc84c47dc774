#pragma once

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

// The main window's menu tree. "File" is the menu bar's only entry and is shown only in the
// board-only layout; "Menu" is both its first submenu and the pop-up of the "Menu" button.
// No separators, no shortcut keys, no check mark at load.
struct MainMenus
{
    QMenu *MNU_FILE = nullptr;
    QMenu *MNU_MENU = nullptr;
    QAction *MNU_NEWSESSION = nullptr;
    QAction *MNU_ENDSESSION = nullptr;
    QAction *MNU_NEWGAME = nullptr;
    QAction *MNU_SCORE = nullptr;
    QAction *MNU_VIEWLOG = nullptr;
    QMenu *MNU_OPTIONS = nullptr;
    QAction *MNU_XOCOLOR = nullptr;
    QAction *MNU_BKCOLOR = nullptr;
    QAction *MNU_FORECOLOR = nullptr;
    QAction *MNU_FONTCOLOR = nullptr;
    QAction *MNU_FONTBKCOLOR = nullptr;
    QAction *MNU_BOARDONLY = nullptr;
    QAction *MNU_ONTOP = nullptr;
    QMenu *MNU_HELP = nullptr;
    QAction *MNU_HELPNEW = nullptr;
    QAction *MNU_HELPEND = nullptr;
    QAction *MNU_HELPNEWGAME = nullptr;
    QAction *MNU_HELPSCORE = nullptr;
    QAction *MNU_HELPLOG = nullptr;
    QMenu *MNU_HELPOPS = nullptr;
    QAction *MNU_HELPXOCOLOR = nullptr;
    QAction *MNU_HELPBKCOLOR = nullptr;
    QAction *MNU_HELPFRCOLOR = nullptr;
    QAction *MNU_HELPFONTCOLOR = nullptr;
    QAction *MNU_HELPFONTBKCOLOR = nullptr;
    QAction *MNU_HELPBOARD = nullptr;
    QAction *MNU_HELPONTOP = nullptr;
    QAction *MNU_ABOUT = nullptr;
    QAction *MNU_EXIT = nullptr;
};

// Builds the tree into bar (its "File" entry hidden, and the bar with it) with the states it
// has at load. The menus belong to owner.
MainMenus buildMainMenus(QMenuBar *bar, QWidget *owner);
