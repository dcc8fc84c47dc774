/*
 * Builds the window's whole menu tree once and hands back a struct of plain pointers into it,
 * through which the window connects the clicks and later changes marks and visibility. Three small
 * helpers create entries, check items and submenus, and give each one an object name equal to its
 * field name. Entries appear in the order of the calls. The owner passed in is the parent of the
 * top menu and so, through it, of everything below, which means the pointers last no longer than
 * that owner.
 */
#include "app/menus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace {

// The object name is what tells entries apart: captions such as "New Session" occur both in the
// menu and under Help, and the window finds its help entries by name with findChild.
QAction *item(QMenu *menu, const char *name, const QString &caption, bool enabled = true)
{
    QAction *action = menu->addAction(caption);
    action->setObjectName(QLatin1String(name));
    action->setEnabled(enabled);
    // Nothing may grow a mnemonic or a shortcut behind our back.
    action->setShortcut({});
    return action;
}

// Starts unmarked. Qt flips the mark before it emits triggered, so a handler that decides by the
// earlier state has to flip it back first.
QAction *checkItem(QMenu *menu, const char *name, const QString &caption)
{
    QAction *action = item(menu, name, caption);
    action->setCheckable(true);
    action->setChecked(false);
    return action;
}

QMenu *submenu(QMenu *parent, const char *name, const QString &caption)
{
    QMenu *menu = parent->addMenu(caption);
    menu->setObjectName(QLatin1String(name));
    menu->menuAction()->setObjectName(QLatin1String(name));
    return menu;
}

} // namespace

MainMenus buildMainMenus(QMenuBar *bar, QWidget *owner)
{
    MainMenus m;
    // QMenuBar::addMenu does not take ownership of a menu, hence the explicit parent here.
    m.MNU_FILE = new QMenu(QStringLiteral("File"), owner);
    m.MNU_FILE->setObjectName(QStringLiteral("MNU_FILE"));
    m.MNU_FILE->menuAction()->setObjectName(QStringLiteral("MNU_FILE"));
    bar->addMenu(m.MNU_FILE);

    // Also popped up on its own by the "Menu" button, so it stays usable while the bar is hidden.
    m.MNU_MENU = submenu(m.MNU_FILE, "MNU_MENU", QStringLiteral("Menu"));
    m.MNU_NEWSESSION = item(m.MNU_MENU, "MNU_NEWSESSION", QStringLiteral("New Session"));
    m.MNU_ENDSESSION = item(m.MNU_MENU, "MNU_ENDSESSION", QStringLiteral("End Session"), false);
    m.MNU_NEWGAME = item(m.MNU_MENU, "MNU_NEWGAME", QStringLiteral("New Game"), false);
    m.MNU_SCORE = item(m.MNU_MENU, "MNU_SCORE", QStringLiteral("Show Score"), false);
    m.MNU_VIEWLOG = item(m.MNU_MENU, "MNU_VIEWLOG", QStringLiteral("View Log"));

    m.MNU_OPTIONS = submenu(m.MNU_MENU, "MNU_OPTIONS", QStringLiteral("Options"));
    m.MNU_XOCOLOR = item(m.MNU_OPTIONS, "MNU_XOCOLOR", QStringLiteral("X's And O's Color"));
    m.MNU_BKCOLOR = item(m.MNU_OPTIONS, "MNU_BKCOLOR", QStringLiteral("Back Ground Color"));
    m.MNU_FORECOLOR = item(m.MNU_OPTIONS, "MNU_FORECOLOR", QStringLiteral("Fore Ground Color"));
    m.MNU_FONTCOLOR = item(m.MNU_OPTIONS, "MNU_FONTCOLOR", QStringLiteral("Font Color"));
    m.MNU_FONTBKCOLOR = item(m.MNU_OPTIONS, "MNU_FONTBKCOLOR", QStringLiteral("Font Back Color"));
    m.MNU_BOARDONLY = checkItem(m.MNU_OPTIONS, "MNU_BOARDONLY", QStringLiteral("Board Only"));
    m.MNU_ONTOP = checkItem(m.MNU_OPTIONS, "MNU_ONTOP", QStringLiteral("Always On Top"));

    m.MNU_HELP = submenu(m.MNU_MENU, "MNU_HELP", QStringLiteral("Help"));
    m.MNU_HELPNEW = item(m.MNU_HELP, "MNU_HELPNEW", QStringLiteral("New Session"));
    m.MNU_HELPEND = item(m.MNU_HELP, "MNU_HELPEND", QStringLiteral("End Session"));
    m.MNU_HELPNEWGAME = item(m.MNU_HELP, "MNU_HELPNEWGAME", QStringLiteral("New Game"));
    m.MNU_HELPSCORE = item(m.MNU_HELP, "MNU_HELPSCORE", QStringLiteral("Show Score"));
    m.MNU_HELPLOG = item(m.MNU_HELP, "MNU_HELPLOG", QStringLiteral("View Log"));
    m.MNU_HELPOPS = submenu(m.MNU_HELP, "MNU_HELPOPS", QStringLiteral("Options"));
    m.MNU_HELPXOCOLOR = item(m.MNU_HELPOPS, "MNU_HELPXOCOLOR", QStringLiteral("X's And O's Color"));
    m.MNU_HELPBKCOLOR = item(m.MNU_HELPOPS, "MNU_HELPBKCOLOR", QStringLiteral("Back Ground Color"));
    m.MNU_HELPFRCOLOR = item(m.MNU_HELPOPS, "MNU_HELPFRCOLOR", QStringLiteral("Fore Ground Color"));
    m.MNU_HELPFONTCOLOR = item(m.MNU_HELPOPS, "MNU_HELPFONTCOLOR", QStringLiteral("Font Color"));
    m.MNU_HELPFONTBKCOLOR =
        item(m.MNU_HELPOPS, "MNU_HELPFONTBKCOLOR", QStringLiteral("Font Back Color"));
    m.MNU_HELPBOARD = item(m.MNU_HELPOPS, "MNU_HELPBOARD", QStringLiteral("Board Only"));
    m.MNU_HELPONTOP = item(m.MNU_HELPOPS, "MNU_HELPONTOP", QStringLiteral("Always On Top"));

    m.MNU_ABOUT = item(m.MNU_MENU, "MNU_ABOUT", QStringLiteral("About"));
    // Sits beside "Menu", not in it, so the button's popup does not offer it; it shows only with
    // the bar.
    m.MNU_EXIT = item(m.MNU_FILE, "MNU_EXIT", QStringLiteral("Exit"));

    // The window has no menu bar until the board-only layout shows "File".
    m.MNU_FILE->menuAction()->setVisible(false);
    bar->setVisible(false);
    return m;
}
