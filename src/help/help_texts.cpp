/*
 * Holds the title and text of the help boxes in one constant table and hands it out as a read-only
 * view. The entries are plain pointers to string literals, so no QString is made until a caller
 * asks an entry for boxTitle() or boxText().
 */
#include "help/help_texts.h"

namespace help {

namespace {

// Keep the texts to Latin-1: HelpText converts them with fromLatin1(), one character for each
// byte, so an accented letter stored as two UTF-8 bytes would show as two characters. Adjacent
// literals join with nothing between them, which is why a piece that continues on the next line
// ends in a space. The array takes its length from its entries.
constexpr HelpText kHelpTexts[] = {
    {"MNU_HELPNEW", "Help: New Session",
     "Selecting this item from the menu will allow you to begin a new game session with the "
     "person of your choice. After selecting the item from the menu you will be prompted for "
     "the nick of the person to send the session request to. Simply type the nick of the person "
     "in the text field and hit ok."},
    {"MNU_HELPEND", "Help: End Session",
     "Selecting this item from the menu will end the current game session."},
    {"MNU_HELPNEWGAME", "Help: New Game",
     "Selecting this item from the menu will allow you to start a new game of Gridwick"},
    {"MNU_HELPSCORE", "Help: Show Score",
     "Selecting this option from the menu will display the score board for the current "
     "session."},
    {"MNU_HELPLOG", "Help: View Log",
     "Selecting this item from the menu will display to you the chat log for Gridwick."},
    {"MNU_HELPXOCOLOR", "Help: X's And O's Color",
     "Selecting this item from the menu will allow you to set the color for the X's and O's for "
     "Gridwick.  After selecting this menu item a color pallete will be displayed, click on one "
     "of the 16 colors to make a selection."},
    // The title is shorter than the item's caption "Back Ground Color".
    {"MNU_HELPBKCOLOR", "Help: Back Color",
     "Selecting this item from the menu will allow you to set the back ground color for "
     "Gridwick. After selecting this menu item a color pallete will be displayed, click on one "
     "of the 16 colors to make a selection."},
    {"MNU_HELPFRCOLOR", "Help: Fore Ground Color",
     "Selecting this item from the menu will allow you to set the Fore Ground color for "
     "Gridwick. After selecting this menu item a color pallete will be displayed, click on one "
     "of the 16 colors to make a selection."},
    {"MNU_HELPFONTCOLOR", "Help: Font Color",
     "Selecting this item from the menu will allow you to set the color of the font for the "
     "message window of Gridwick. After selecting this menu item a color pallete will be "
     "displayed, click on one of the 16 colors to make a selection."},
    // The title differs from the item's caption "Font Back Color".
    {"MNU_HELPFONTBKCOLOR", "Help: Font Back Ground",
     "Selecting this item from the menu will allow you to set the back ground color for the "
     "message window for Gridwick. After selecting this menu item a color pallete will be "
     "displayed, click on one of the 16 colors to make a selection."},
    {"MNU_HELPBOARD", "Help: Board Only",
     "Selecting this item from the menu will allow you to hide and unhide the message window "
     "for Gridwick."},
    {"MNU_HELPONTOP", "Help: Always On Top",
     "Selecting this option will allow you to toggle Gridwick from Always On Top (ie: floating "
     "above all other windows on your desk top) and back to a normal window."},
};

} // namespace

// The span borrows the table instead of copying it. The table has static storage, so a caller may
// keep the span, or pointers into it, for the life of the program.
std::span<const HelpText> helpTexts()
{
    // The length comes from the array's type, so an entry added above reaches callers without a
    // change here.
    return kHelpTexts;
}

} // namespace help
