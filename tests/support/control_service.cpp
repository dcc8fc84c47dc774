// The control channel of gridwick-driven, served in the game's own link namespace as service
// "GridwickControl", topic "control", items "do", "ask" and "result".
//
// "ask": a query poked into "ask" is answered at once in "result", which the test then
// requests: "=" + value on success, "!" + why not.
//
// "do": a command poked into "do" is acknowledged before anything happens; the action then
// runs from a queued call, so a click that opens a modal dialog or box never holds up the
// acknowledgement, and the channel goes on answering while that modal loop runs. A command
// that ends the program may end it before anything else is answered, so "do" leaves no
// result: the test asks "check COMMAND" first, which answers "=" when COMMAND would be
// understood and its target is there, without running it. A command that fails anyway (its
// target went away meanwhile) says so on stderr, as every command run does.
//   click NAME         QAbstractButton::click(), QAction::trigger() (a menu item), or for any
//                      other widget (a board cell) a left-button press and release at its
//                      middle; refused while the target is disabled or a widget hidden (the
//                      board and its cells count as disabled while the board takes no move)
//   type NAME TEXT     sets the text of a QLineEdit or QPlainTextEdit; TEXT is the rest of
//                      the line after one blank, blanks kept, may be empty
//   key NAME KEYS      a key press and release sent to the widget, KEYS as QKeySequence
//                      portable text ("Return", "Ctrl+A")
//   close NAME         closes a window, as its close box does
//   dismiss [TITLE]    presses OK (or the only button) of the message box in front, or of the
//                      one with that title
//
// Queries:
//   check COMMAND      "" when COMMAND would run, see above
//   text NAME          the plain text of an edit, label, button, group box, action or message
//                      box; a window's title
//   enabled NAME, checked NAME, visible NAME    "1" or "0"; frameBOARD and its cells are
//                      enabled while the board takes a move (the engine's turn: the frame
//                      itself stays enabled, so that its cells take the keyboard focus)
//   exists NAME        "1" or "0"; never an error
//   windows            one record per visible top-level window, records separated by LF:
//                      objectName TAB class TAB title TAB modal ("1"/"0") TAB text (a message
//                      box's text, else empty)
//   buffer N           receive buffer N as NICKn TAB KEYn TAB DATAn
//   session            SessionOpen ("1"/"0") TAB PeerNick TAB OwnNick TAB OwnWins TAB
//                      PeerWins
//
// Fields in "windows" and "buffer" escape backslash, TAB, LF and CR as \\, \t, \n and \r.
//
// NAME is an objectName, or WINDOW.NAME to look only inside the top-level window of that
// objectName. A bare name must pick out one object: a visible widget first, else a menu item
// (QAction), else a hidden widget; two of the first kind that matches are an error.

#include "support/control_service.h"

#include "app/main_window.h"
#include "game/board_frame.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <cstdio>

namespace testsupport {

namespace {

void say(const QString &line)
{
    const QByteArray bytes =
        (QStringLiteral("gridwick-driven: ") + line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString escaped(const QString &field)
{
    QString out;
    out.reserve(field.size());
    for (const QChar c : field) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

struct Found
{
    QObject *object = nullptr;
    QString error;
};

void addUnique(QList<QObject *> &list, QObject *o)
{
    if (!list.contains(o))
        list << o;
}

Found resolve(const QString &name)
{
    QString windowName;
    QString objectName = name;
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0) {
        windowName = name.left(dot);
        objectName = name.mid(dot + 1);
    }
    if (objectName.isEmpty())
        return {nullptr, QStringLiteral("no name given")};

    QList<QObject *> candidates;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (!windowName.isEmpty() && w->objectName() != windowName)
            continue;
        if (w->objectName() == objectName)
            addUnique(candidates, w);
        const QList<QObject *> children = w->findChildren<QObject *>(objectName);
        for (QObject *c : children)
            addUnique(candidates, c);
    }

    QList<QObject *> visible, actions, hidden;
    for (QObject *o : std::as_const(candidates)) {
        if (auto *w = qobject_cast<QWidget *>(o))
            (w->isVisible() ? visible : hidden) << o;
        else if (qobject_cast<QAction *>(o))
            actions << o;
    }
    for (const QList<QObject *> *tier : {&visible, &actions, &hidden}) {
        if (tier->size() == 1)
            return {tier->first(), {}};
        if (tier->size() > 1)
            return {
                nullptr,
                QStringLiteral("%1 names %2 objects; say WINDOW.%1").arg(name).arg(tier->size())};
    }
    return {nullptr, QStringLiteral("no object named %1").arg(name)};
}

// Enabled as the player finds it: a widget of the board only while the board takes a move.
bool enabledForPlayer(const QWidget *widget)
{
    if (!widget->isEnabled())
        return false;
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (const auto *board = qobject_cast<const game::BoardFrame *>(w))
            return board->takesMoves();
    }
    return true;
}

QString textOf(QObject *o)
{
    if (auto *a = qobject_cast<QAction *>(o))
        return a->text();
    if (auto *e = qobject_cast<QPlainTextEdit *>(o))
        return e->toPlainText();
    if (auto *e = qobject_cast<QTextEdit *>(o))
        return e->toPlainText();
    if (auto *e = qobject_cast<QLineEdit *>(o))
        return e->text();
    if (auto *l = qobject_cast<QLabel *>(o))
        return l->text();
    if (auto *b = qobject_cast<QAbstractButton *>(o))
        return b->text();
    if (auto *g = qobject_cast<QGroupBox *>(o))
        return g->title();
    if (auto *m = qobject_cast<QMessageBox *>(o))
        return m->text();
    if (auto *w = qobject_cast<QWidget *>(o))
        return w->windowTitle();
    return {};
}

QList<QMessageBox *> visibleBoxes()
{
    QList<QMessageBox *> boxes;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

// The box a user would answer: the one with that title, else the modal one in front, else
// the only one.
QMessageBox *boxInFront(const QString &title, QString *error)
{
    const QList<QMessageBox *> boxes = visibleBoxes();
    if (!title.isEmpty()) {
        for (QMessageBox *box : boxes) {
            if (box->windowTitle() == title)
                return box;
        }
        *error = QStringLiteral("no message box titled %1").arg(title);
        return nullptr;
    }
    if (auto *front = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
        return front;
    if (boxes.size() == 1)
        return boxes.first();
    *error = boxes.isEmpty() ? QStringLiteral("no message box is open")
                             : QStringLiteral("%1 message boxes are open").arg(boxes.size());
    return nullptr;
}

QAbstractButton *okButtonOf(QMessageBox *box)
{
    if (QAbstractButton *ok = box->button(QMessageBox::Ok))
        return ok;
    const QList<QAbstractButton *> buttons = box->buttons();
    return buttons.size() == 1 ? buttons.first() : nullptr;
}

} // namespace

ControlService::ControlService(MainWindow &window, QObject *parent)
    : QObject(parent), m_window(window), m_server(kService, kTopic, window.linkNamespace(), this)
{
    m_server.addItem(QStringLiteral("do"));
    m_server.addItem(QStringLiteral("ask"));
    m_server.addItem(QStringLiteral("result"));
    connect(&m_server, &gwlink::LinkServer::poked, this, &ControlService::onPoked);
}

bool ControlService::listen(QString *error)
{
    return m_server.listen(error);
}

void ControlService::onPoked(const QString &item, const QString &text)
{
    if (item == QLatin1String("do")) {
        if (const QString why = prepareCommand(text, true); !why.isEmpty())
            say(text + QStringLiteral(": not run: ") + why);
    } else if (item == QLatin1String("ask")) {
        m_server.setItemText(QStringLiteral("result"), answer(text));
    }
}

QString ControlService::prepareCommand(const QString &command, bool run)
{
    const qsizetype blank = command.indexOf(QLatin1Char(' '));
    const QString verb = blank < 0 ? command : command.left(blank);
    const QString rest = blank < 0 ? QString() : command.mid(blank + 1);

    if (verb == QLatin1String("dismiss")) {
        QString why;
        QMessageBox *box = boxInFront(rest, &why);
        if (!box)
            return why;
        QAbstractButton *ok = okButtonOf(box);
        if (!ok)
            return QStringLiteral("the message box has no single button to press");
        if (!run)
            return {};
        QPointer<QAbstractButton> target(ok);
        QMetaObject::invokeMethod(
            this,
            [target, command] {
                if (!target)
                    return say(command + QStringLiteral(": the box went away first"));
                say(command);
                target->click();
            },
            Qt::QueuedConnection);
        return {};
    }

    // The rest take a name, and some an argument after it.
    const qsizetype blank2 = rest.indexOf(QLatin1Char(' '));
    const QString name = blank2 < 0 ? rest : rest.left(blank2);
    const QString argument = blank2 < 0 ? QString() : rest.mid(blank2 + 1);
    const Found found = resolve(name);
    if (!found.object)
        return found.error;
    QPointer<QObject> target(found.object);
    auto later = [this, target, command, run](auto act) {
        if (!run)
            return;
        QMetaObject::invokeMethod(
            this,
            [target, command, act] {
                if (!target)
                    return say(command + QStringLiteral(": its target went away first"));
                say(command);
                act(target.data());
            },
            Qt::QueuedConnection);
    };

    if (verb == QLatin1String("click")) {
        if (auto *b = qobject_cast<QAbstractButton *>(found.object)) {
            if (!b->isEnabled() || !b->isVisible())
                return QStringLiteral("%1 is disabled or hidden").arg(name);
            later([](QObject *o) { static_cast<QAbstractButton *>(o)->click(); });
            return {};
        }
        if (auto *a = qobject_cast<QAction *>(found.object)) {
            if (!a->isEnabled())
                return QStringLiteral("%1 is disabled").arg(name);
            later([](QObject *o) { static_cast<QAction *>(o)->trigger(); });
            return {};
        }
        auto *w = qobject_cast<QWidget *>(found.object);
        if (!enabledForPlayer(w) || !w->isVisible())
            return QStringLiteral("%1 is disabled or hidden").arg(name);
        // Any other widget (a board cell) gets the left button pressed and released at its
        // middle, as a mouse would.
        later([](QObject *o) {
            auto *widget = static_cast<QWidget *>(o);
            const QPointF local = QRectF(widget->rect()).center();
            const QPointF global = widget->mapToGlobal(local);
            QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                Qt::NoButton, Qt::NoModifier);
            // The press may nest a modal loop in which the widget goes away.
            const QPointer<QWidget> alive(widget);
            QCoreApplication::sendEvent(widget, &press);
            if (alive)
                QCoreApplication::sendEvent(widget, &release);
        });
        return {};
    }
    if (verb == QLatin1String("type")) {
        if (qobject_cast<QLineEdit *>(found.object)) {
            later([argument](QObject *o) { static_cast<QLineEdit *>(o)->setText(argument); });
            return {};
        }
        if (qobject_cast<QPlainTextEdit *>(found.object)) {
            later([argument](QObject *o) {
                static_cast<QPlainTextEdit *>(o)->setPlainText(argument);
            });
            return {};
        }
        return QStringLiteral("%1 takes no typed text").arg(name);
    }
    if (verb == QLatin1String("key")) {
        const QKeySequence keys = QKeySequence::fromString(argument, QKeySequence::PortableText);
        if (!qobject_cast<QWidget *>(found.object) || keys.isEmpty() ||
            keys[0].key() == Qt::Key_unknown)
            return QStringLiteral("cannot send keys \"%1\" to %2").arg(argument, name);
        const QKeyCombination combo = keys[0];
        later([combo](QObject *o) {
            QKeyEvent press(QEvent::KeyPress, int(combo.key()), combo.keyboardModifiers());
            QKeyEvent release(QEvent::KeyRelease, int(combo.key()), combo.keyboardModifiers());
            QCoreApplication::sendEvent(o, &press);
            QCoreApplication::sendEvent(o, &release);
        });
        return {};
    }
    if (verb == QLatin1String("close")) {
        auto *w = qobject_cast<QWidget *>(found.object);
        if (!w || !w->isWindow())
            return QStringLiteral("%1 is not a window").arg(name);
        later([](QObject *o) { static_cast<QWidget *>(o)->close(); });
        return {};
    }
    return QStringLiteral("unknown command: %1").arg(verb);
}

QString ControlService::answer(const QString &query)
{
    const qsizetype blank = query.indexOf(QLatin1Char(' '));
    const QString verb = blank < 0 ? query : query.left(blank);
    const QString arg = blank < 0 ? QString() : query.mid(blank + 1);
    auto ok = [](const QString &value) { return QLatin1Char('=') + value; };
    auto fail = [](const QString &why) { return QLatin1Char('!') + why; };

    if (verb == QLatin1String("windows")) {
        QStringList records;
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *w : windows) {
            if (!w->isVisible())
                continue;
            auto *box = qobject_cast<QMessageBox *>(w);
            records << QStringList{escaped(w->objectName()),
                                   QString::fromLatin1(w->metaObject()->className()),
                                   escaped(w->windowTitle()), flag(w->isModal()),
                                   escaped(box ? box->text() : QString())}
                           .join(QLatin1Char('\t'));
        }
        return ok(records.join(QLatin1Char('\n')));
    }
    if (verb == QLatin1String("buffer")) {
        bool isNumber = false;
        const int n = arg.toInt(&isNumber);
        if (!isNumber || n < 1 || n > ReceiveBuffers::kCount)
            return fail(QStringLiteral("no receive buffer %1").arg(arg));
        const ReceiveBuffers &b = m_window.receiveBuffers();
        return ok(QStringList{escaped(b.nick(n)), escaped(b.key(n)), escaped(b.data(n))}.join(
            QLatin1Char('\t')));
    }
    if (verb == QLatin1String("session")) {
        const SessionState &state = m_window.sessionState();
        return ok(QStringList{flag(state.SessionOpen()), escaped(state.PeerNick()),
                              escaped(state.OwnNick()), QString::number(state.OwnWins()),
                              QString::number(state.PeerWins())}
                      .join(QLatin1Char('\t')));
    }
    if (verb == QLatin1String("check")) {
        const QString why = prepareCommand(arg, false);
        return why.isEmpty() ? ok({}) : fail(why);
    }
    if (verb == QLatin1String("exists"))
        return ok(flag(resolve(arg).object != nullptr));

    const Found found = resolve(arg);
    if (!found.object)
        return fail(found.error);
    auto *widget = qobject_cast<QWidget *>(found.object);
    auto *action = qobject_cast<QAction *>(found.object);
    if (verb == QLatin1String("text"))
        return ok(textOf(found.object));
    if (verb == QLatin1String("enabled"))
        return ok(flag(action ? action->isEnabled() : enabledForPlayer(widget)));
    if (verb == QLatin1String("visible"))
        return ok(flag(action ? action->isVisible() : widget->isVisible()));
    if (verb == QLatin1String("checked")) {
        if (action)
            return ok(flag(action->isChecked()));
        if (auto *b = qobject_cast<QAbstractButton *>(found.object))
            return ok(flag(b->isChecked()));
        return fail(QStringLiteral("%1 has no check mark").arg(arg));
    }
    return fail(QStringLiteral("unknown query: %1").arg(verb));
}

} // namespace testsupport
