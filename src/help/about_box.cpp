/*
 * Builds a modeless box of program, rights and licence text, and keeps at most one of them
 * current. The loader creates the box on demand and watches it through a QPointer, while the box
 * deletes itself once closed, from OK or from its frame. That deletion waits for the event loop,
 * so for a moment the loader can still point at a closed box; open() tells the two apart by
 * visibility.
 */
#include "help/about_box.h"

#include "platform/twips.h"
#include "platform/window_chrome.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace help {

namespace {

QFont sansSerif(bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(8.25);
    font.setBold(bold);
    return font;
}

// The adjacent literals join into one string, so a line breaks just where \n stands, and a piece
// that continues a sentence needs its trailing space.
QString historyText()
{
    return QStringLiteral(
        "Version 1.0\n"
        "The game and your IRC client talk over a small local link, and gridwick-irc, an IRC "
        "client of its own, carries the game's messages to the other player and back.\n"
        "\n"
        "Version 1.1\n"
        "Sessions and the game: ask another player by nick, accept or deny a request, and play "
        "as many games as you like, with the score kept for the session.\n"
        "\n"
        "Version 1.2\n"
        "Chat in the message window beside the board, and the session log, kept in GRWLOG.TXT "
        "and shown by \"View Log\".\n"
        "\n"
        "Version 2.0\n"
        "Colours and help: five colour settings picked from a palette of 16 colours and kept "
        "with the other settings, an explanation of every command in the \"Help\" menu, and "
        "this box.\n"
        "\n"
        "IRC Gridwick is free software: you may pass it on and change it under the terms of the "
        "GNU General Public License as published by the Free Software Foundation, either "
        "version 3 of the License, or (at your option) any later version. The licence comes "
        "with the program in the file LICENSE.\n"
        "\n"
        "IRC Gridwick comes WITHOUT ANY WARRANTY; without even the implied warranty of "
        "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See the GNU General Public "
        "License for more details.\n"
        "\n"
        "Suggestions are welcome, and so are requests for help: send them to the people you "
        "had IRC Gridwick from.");
}

} // namespace

AboutBox::AboutBox() : QWidget(nullptr)
{
    setObjectName(QStringLiteral("frmABOUT"));
    setWindowTitle(QStringLiteral("About: IRC Gridwick Version 2.0 (32-bit)"));
    // A fixed dialog border with a close box alone.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    platform::keepOutOfTaskbar(this);
    // close() then ends in a deferred delete, which also sets the loader's QPointer to null.
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(sansSerif(false));
    move(twips::point(2220, 1515));
    setFixedSize(twips::size(5445, 3900));

    m_title = new QLabel(QStringLiteral("IRC Gridwick Version 2.0"), this);
    m_title->setObjectName(QStringLiteral("lblTITLE"));
    m_title->setGeometry(twips::rect(0, 120, 5415, 255));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setFont(sansSerif(true));

    m_rights =
        new QLabel(QStringLiteral("Copyright \u00a9 2026 the IRC Gridwick developers"), this);
    m_rights->setObjectName(QStringLiteral("lblRIGHTS"));
    m_rights->setGeometry(twips::rect(0, 480, 5535, 255));
    m_rights->setAlignment(Qt::AlignCenter);

    m_history = new QPlainTextEdit(historyText(), this);
    m_history->setObjectName(QStringLiteral("txtABOUT"));
    // Shares its centre with the title and OK: 600 + 4215 + 600 = 5415, the title's width. It ends
    // at 840 + 2535 = 3375, 105 twips above the button.
    m_history->setGeometry(twips::rect(600, 840, 4215, 2535));
    m_history->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Wrapping at the widget's width leaves nothing to scroll to sideways.
    m_history->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_history->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to OK: typed into the text, it would hold a keyboard player there.
    m_history->setTabChangesFocus(true);
    m_history->setAccessibleName(QStringLiteral("History and licence"));

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("btnOK"));
    m_ok->setGeometry(twips::rect(1680, 3480, 2055, 375));
    connect(m_ok, &QPushButton::clicked, this, &QWidget::close);
}

AboutBoxLoader::AboutBoxLoader(std::function<void(QWidget *)> applyTopmostRule)
    : m_applyTopmostRule(std::move(applyTopmostRule))
{
}

// Must run while the QApplication still exists, as it may destroy a widget. A null pointer is
// harmless here, and deleting a closed box directly drops its pending deferred delete.
AboutBoxLoader::~AboutBoxLoader()
{
    // The box has no parent: it goes with the main window that opened it.
    delete m_box.data();
}

void AboutBoxLoader::open()
{
    if (!m_box || !m_box->isVisible()) {
        // A box closed but not yet deleted is gone for the user: load a fresh one.
        if (m_box)
            m_box->deleteLater();
        // From here m_box follows the new box, so the old one's later deletion cannot null it.
        m_box = new AboutBox;
        // Applied before show(), so the box first appears with the rule in force; an empty
        // function is skipped.
        if (m_applyTopmostRule)
            m_applyTopmostRule(m_box);
    }
    // For a box already open show() changes nothing, and the next two calls bring it forward.
    m_box->show();
    m_box->raise();
    m_box->activateWindow();
}

} // namespace help
