/*
 * Runs the set-up dialog: companion.args fills the form in, and Connect turns the form into
 * options for a trial run of the client. Typed passwords go into temporary files in the data
 * folder, and the options name those files during the try. They get their lasting names only after
 * the client has registered and stopped; otherwise they are removed. m_after says what follows the
 * end of a try, so it is set before each stop(), and onStopped acts on it.
 */
#include "setup/setup_window.h"

#include "setup/networks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryFile>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

const QString kTitle = QStringLiteral("Set Up IRC Gridwick");
const QString kServerSecret = QStringLiteral("server.pass");
const QString kSaslSecret = QStringLiteral("sasl.pass");

// companion.args as arguments: one per line, empty lines and comments skipped.
QStringList readSaved(const QString &path)
{
    // A file that cannot be opened gives an empty list, as an empty file does, and the constructor
    // then leaves m_saved as it was built.
    QFile file(path);
    QStringList args;
    if (!file.open(QIODevice::ReadOnly))
        return args;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        // A line is one whole argument, so its blanks are kept, and "#" marks a comment only as
        // the first character.
        if (!line.isEmpty() && !line.startsWith('#'))
            args << QString::fromUtf8(line);
    }
    return args;
}

} // namespace

// m_trial is given m_folder because the parameter has been moved from by then. This needs m_folder
// declared before m_trial, as members are built in the order of their declaration.
SetupWindow::SetupWindow(QString folder, QString client, QWidget *parent)
    : QDialog(parent), m_folder(std::move(folder)), m_trial(std::move(client), m_folder)
{
    setWindowTitle(kTitle);
    buildForm();
    const QStringList saved = readSaved(QDir(m_folder).filePath(QStringLiteral("companion.args")));
    if (!saved.isEmpty())
        m_saved = setup::fromOptions(saved);
    fillIn(m_saved);

    connect(&m_trial, &setup::Trial::progress, this, &SetupWindow::say);
    connect(&m_trial, &setup::Trial::registered, this, &SetupWindow::onRegistered);
    connect(&m_trial, &setup::Trial::failed, this, &SetupWindow::onFailed);
    connect(&m_trial, &setup::Trial::stopped, this, &SetupWindow::onStopped);
}

// QTemporaryFile is a complete type here, which the unique_ptr members need to destroy their
// files.
SetupWindow::~SetupWindow() = default;

void SetupWindow::buildForm()
{
    auto *intro = new QLabel(
        QStringLiteral("IRC Gridwick plays through an IRC network: both players connect to the "
                       "same one, and the other player asks for your nick there. What you "
                       "give here is tried before anything is saved."),
        this);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);

    m_network = new QComboBox(this);
    for (const setup::Network &n : setup::kNetworks)
        m_network->addItem(QString::fromUtf8(n.name), QString::fromUtf8(n.host));
    // Has to stay the last entry: the server box's handler falls back to count() - 1. Its empty
    // host tells the network box's handler to leave the server text alone.
    m_network->addItem(QStringLiteral("Another server"), QString());
    m_server = new QLineEdit(this);
    m_port = new QSpinBox(this);
    m_port->setRange(1, 65535);
    m_tls = new QCheckBox(QStringLiteral("Encrypt the connection (TLS)"), this);
    m_nick = new QLineEdit(this);
    m_serverPassword = new QLineEdit(this);
    m_serverPassword->setEchoMode(QLineEdit::Password);
    m_serverPassword->setPlaceholderText(QStringLiteral("only if the server asks for one"));
    m_saslUser = new QLineEdit(this);
    m_saslUser->setPlaceholderText(QStringLiteral("your account on the network, if any"));
    m_saslPassword = new QLineEdit(this);
    m_saslPassword->setEchoMode(QLineEdit::Password);

    // A network chosen fills the server in; a server typed picks its network, if it is one.
    connect(m_network, &QComboBox::activated, this, [this](int index) {
        // activated comes only from the user's own choice, so the setCurrentIndex() below does not
        // lead back here and overwrite what is being typed.
        const QString host = m_network->itemData(index).toString();
        if (!host.isEmpty())
            m_server->setText(host);
        else
            m_server->setFocus();
    });
    connect(m_server, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The whole host has to match: "irc.oftc.net" picks OFTC, and a half-typed "irc.oftc"
        // shows as another server.
        int index = m_network->findData(text.trimmed());
        if (index < 0)
            index = m_network->count() - 1;
        m_network->setCurrentIndex(index);
    });
    // The usual port goes with TLS, unless another was chosen.
    connect(m_tls, &QCheckBox::toggled, this, [this](bool on) {
        // The port is compared with the default of the state just left: switching TLS on turns
        // 6667 into 6697, while 7000 stays.
        if (m_port->value() == setup::defaultPort(!on))
            m_port->setValue(setup::defaultPort(on));
    });

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("&Network:"), m_network);
    form->addRow(QStringLiteral("&Server:"), m_server);
    form->addRow(QStringLiteral("&Port:"), m_port);
    form->addRow(QString(), m_tls);
    form->addRow(QStringLiteral("N&ick:"), m_nick);
    form->addRow(QStringLiteral("Server pass&word:"), m_serverPassword);
    form->addRow(QStringLiteral("SASL &account:"), m_saslUser);
    form->addRow(QStringLiteral("SASL passwo&rd:"), m_saslPassword);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText); // the server's words are text, never markup
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setMinimumHeight(fontMetrics().lineSpacing() * 4);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_buttons = new QDialogButtonBox(this);
    m_connect = m_buttons->addButton(QStringLiteral("&Connect"), QDialogButtonBox::AcceptRole);
    m_connect->setDefault(true);
    QPushButton *cancel = m_buttons->addButton(QDialogButtonBox::Cancel);
    // The button box's own accepted signal is not connected, so Connect starts a try without
    // closing the dialog; onStopped closes it after a success.
    connect(m_connect, &QPushButton::clicked, this, &SetupWindow::connectClicked);
    connect(cancel, &QPushButton::clicked, this, [this] {
        // During a try this differs from Escape or the window's close button, which go through
        // reject() and close the dialog once the try has ended.
        if (!m_trial.isRunning()) {
            reject();
            return;
        }
        // Stops this try only; the form stays.
        m_after = After::Nothing;
        m_trial.stop();
        say(QStringLiteral("Stopped."));
    });

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(m_status);
    layout->addWidget(m_buttons);
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
}

void SetupWindow::fillIn(const setup::Choice &saved)
{
    const QString host =
        saved.host.isEmpty() ? QString::fromUtf8(setup::kNetworks[0].host) : saved.host;
    // Also sets the network box, through the textChanged handler that buildForm connected.
    m_server->setText(host);
    // TLS goes before the port, because toggling it can rewrite the port. The other way round, a
    // saved port 6667 with TLS on would turn into 6697.
    m_tls->setChecked(saved.tls);
    m_port->setValue(saved.port);
    // A login name that cannot be a nick gives an empty box, and connectClicked then asks for one.
    m_nick->setText(saved.nick.isEmpty() ? setup::nickFromLogin(qEnvironmentVariable("USER"))
                                         : saved.nick);
    m_saslUser->setText(saved.saslUser);
    // The password boxes stay empty even when a file is saved; connectClicked takes an empty box
    // to mean that the saved file is kept.
    if (!saved.passwordFile.isEmpty())
        m_serverPassword->setPlaceholderText(QStringLiteral("saved; type to replace it"));
    if (!saved.saslPasswordFile.isEmpty())
        m_saslPassword->setPlaceholderText(QStringLiteral("saved; type to replace it"));
    m_server->setFocus();
}

void SetupWindow::say(const QString &text)
{
    m_status->setText(text);
    echo(text);
}

void SetupWindow::echo(const QString &text)
{
    // Each line gets the prefix, also within a longer message. It goes to stderr because main
    // prints the resulting options on stdout.
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QByteArray out = "gridwick-setup: " + line.toUtf8() + '\n';
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    }
    std::fflush(stderr);
}

void SetupWindow::setBusy(bool busy)
{
    // Cancel is not in this list: it has to stay usable to stop the try.
    for (QWidget *w :
         std::initializer_list<QWidget *>{m_network, m_server, m_port, m_tls, m_nick,
                                          m_serverPassword, m_saslUser, m_saslPassword})
        w->setEnabled(!busy);
    m_connect->setEnabled(!busy);
}

std::optional<QString> SetupWindow::writeSecret(QLineEdit *box, const QString &name,
                                                std::unique_ptr<QTemporaryFile> *file)
{
    // Removes the file of an earlier try first. The result is an empty string when nothing was
    // typed, the path when the file was written, and nullopt when writing failed.
    file->reset();
    if (box->text().isEmpty())
        return QString();
    // Made in the data folder itself, because keepSecrets renames it there and rename() does not
    // work across file systems.
    auto f = std::make_unique<QTemporaryFile>(
        QDir(m_folder).filePath(QLatin1Char('.') + name + QStringLiteral("-XXXXXX")));
    const QByteArray bytes = box->text().toUtf8() + '\n';
    // The permissions are set before the password is written, and flush() brings out write errors,
    // such as a full disk, while they can still be reported.
    if (!f->open() || !f->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        f->write(bytes) != bytes.size() || !f->flush()) {
        say(QStringLiteral("Cannot write the password into %1: %2")
                .arg(m_folder, f->errorString()));
        return std::nullopt;
    }
    // Closing leaves the file on disk for the client to read; it goes when the QTemporaryFile
    // object is destroyed, so the caller's pointer has to live through the try.
    f->close();
    const QString path = f->fileName();
    *file = std::move(f);
    return path;
}

void SetupWindow::dropSecrets()
{
    // QTemporaryFile removes what it made.
    m_serverSecret.reset();
    m_saslSecret.reset();
}

bool SetupWindow::keepSecrets()
{
    // Pairs each file with the option in m_trying that names it, since the temporary path there
    // has to change along with the file's name.
    const std::pair<std::unique_ptr<QTemporaryFile> *, QString *> secrets[] = {
        {&m_serverSecret, &m_trying.passwordFile}, {&m_saslSecret, &m_trying.saslPasswordFile}};
    for (const auto &[file, option] : secrets) {
        // Nothing was typed for this one, so its option keeps the saved path or stays empty.
        if (!*file)
            continue;
        const QString name = file == &m_serverSecret ? kServerSecret : kSaslSecret;
        const QString target = QDir(m_folder).filePath(name);
        // rename() replaces an older one at once: never a moment without a password file.
        if (::rename(QFile::encodeName((*file)->fileName()).constData(),
                     QFile::encodeName(target).constData()) != 0) {
            say(QStringLiteral("Cannot save the password as %1: %2")
                    .arg(target, QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        (*file)->setAutoRemove(false);
        // The file has its lasting name now, so the object is let go without removing it, and a
        // later dropSecrets finds nothing here.
        file->reset();
        *option = target;
    }
    return true;
}

void SetupWindow::connectClicked()
{
    // Starts from the saved choice, so that the kept arguments and the saved password files carry
    // over where the form gives nothing new.
    setup::Choice c = m_saved;
    c.host = m_server->text().trimmed();
    c.port = quint16(m_port->value());
    c.tls = m_tls->isChecked();
    c.nick = m_nick->text().trimmed();
    c.saslUser = m_saslUser->text().trimmed();
    if (c.host.isEmpty()) {
        say(QStringLiteral("Give the server of the network."));
        m_server->setFocus();
        return;
    }
    if (c.nick.isEmpty()) {
        say(QStringLiteral("Give the nick you will play as."));
        m_nick->setFocus();
        return;
    }
    // Without an account toOptions would leave the password out, and the try would run without the
    // login the player meant.
    if (c.saslUser.isEmpty() && !m_saslPassword->text().isEmpty()) {
        say(QStringLiteral("A SASL password goes with its account."));
        m_saslUser->setFocus();
        return;
    }
    // A saved password counts only for its own account: with "ann" saved, changing the account to
    // "bob" and leaving the password empty asks for one.
    const bool savedSasl = c.saslUser == m_saved.saslUser && !m_saved.saslPasswordFile.isEmpty();
    if (!c.saslUser.isEmpty() && m_saslPassword->text().isEmpty() && !savedSasl) {
        say(QStringLiteral("Give the password of the SASL account."));
        m_saslPassword->setFocus();
        return;
    }

    const std::optional<QString> serverFile =
        writeSecret(m_serverPassword, kServerSecret, &m_serverSecret);
    // Skipped when the first file failed, so that its error message stays in view.
    const std::optional<QString> saslFile =
        serverFile ? writeSecret(m_saslPassword, kSaslSecret, &m_saslSecret) : std::nullopt;
    // One of the two may have been written already, so both are dropped.
    if (!serverFile || !saslFile) {
        dropSecrets();
        return;
    }
    // An empty path means an empty box: the saved file, if there is one, stays in use.
    if (!serverFile->isEmpty())
        c.passwordFile = *serverFile;
    if (c.saslUser.isEmpty())
        c.saslPasswordFile.clear();
    else if (!saslFile->isEmpty())
        c.saslPasswordFile = *saslFile;
    // The handlers of the trial's signals read m_trying and m_after, so both are set before
    // start().
    m_trying = c;
    m_after = After::Nothing;
    setBusy(true);
    m_trial.start(setup::toOptions(c));
}

void SetupWindow::onRegistered(const QString &nick)
{
    // IRC nicks do not differ by case alone, so "Ann" registered for "ann" counts as the nick
    // asked for.
    if (nick.compare(m_trying.nick, Qt::CaseInsensitive) == 0) {
        say(QStringLiteral("Registered as %1: it works.").arg(nick));
        // The dialog is not accepted here: onStopped does that once the client has ended, and
        // saves the passwords first.
        m_after = After::Accept;
        m_trial.stop();
        return;
    }
    // Someone holds the nick; gridwick-irc registered under the next one and takes the nick
    // back when it frees. Asked without a nested event loop: the answer comes as a signal.
    say(QStringLiteral("Registered as %1, since someone else has %2 now.")
            .arg(nick, m_trying.nick));
    auto *question = new QMessageBox(
        QMessageBox::Question, QStringLiteral("Nick in Use"),
        QStringLiteral("Someone else is using the nick %1 on this network now. You would appear "
                       "as %2 until %1 is free; gridwick-irc takes %1 as soon as it is.\n\n"
                       "Go on as %2 for now?")
            .arg(m_trying.nick, nick),
        QMessageBox::NoButton, this);
    // The nick in the text comes from the server, so it is shown as plain text.
    question->setTextFormat(Qt::PlainText);
    question->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *goOn = question->addButton(QStringLiteral("&Go On"), QMessageBox::AcceptRole);
    // Escape or closing the box counts as choosing another nick.
    question->setEscapeButton(
        question->addButton(QStringLiteral("C&hoose Another Nick"), QMessageBox::RejectRole));
    question->setDefaultButton(goOn);
    echo(question->text());
    QPointer<QMessageBox> asking(question);
    connect(question, &QMessageBox::finished, this, [this, asking, goOn] {
        // The try may have ended while the box was open (onStopped closed it): then nothing
        // is left to go on with.
        if (!m_trial.isRunning() || m_after != After::Nothing)
            return;
        if (asking && asking->clickedButton() == goOn) {
            m_after = After::Accept;
        } else {
            dropSecrets();
            say(QStringLiteral("Choose another nick, then Connect."));
            m_after = After::Nothing;
        }
        m_trial.stop();
    });
    question->open();
}

void SetupWindow::onFailed(const QString &why, const QStringList &said)
{
    // At most six lines are added: of ten said, mid(4) keeps the last six, and with fewer qMax
    // holds the start at 0.
    QStringList text{QStringLiteral("Could not connect: %1").arg(why)};
    // The last few words of the client and the server, which say why.
    text += said.mid(qMax<qsizetype>(0, said.size() - 6));
    // The client read its password files when it started: they go as soon as they failed.
    dropSecrets();
    say(text.join(QLatin1Char('\n')));
    // The form is still disabled at this point; onStopped enables it again.
    m_after = After::Nothing;
}

void SetupWindow::onStopped()
{
    // A question still open has nothing left to ask about: the connection has ended.
    const QList<QMessageBox *> open = findChildren<QMessageBox *>();
    // Closing a box still on show emits finished, so the handler set in onRegistered runs before
    // m_after is read below.
    for (QMessageBox *box : open)
        box->close();
    if (!open.isEmpty() && m_after == After::Nothing)
        say(QStringLiteral("The connection ended meanwhile: Connect to try again."));
    switch (m_after) {
    case After::Accept:
        // keepSecrets puts the lasting paths into m_trying, so m_final has to be built after it.
        // If it fails, its message stays in view and the form can be used again.
        if (keepSecrets()) {
            m_final = setup::toOptions(m_trying);
            QDialog::accept();
            return;
        }
        dropSecrets();
        setBusy(false);
        return;
    case After::Reject:
        dropSecrets();
        QDialog::reject();
        return;
    case After::Nothing:
        dropSecrets();
        setBusy(false);
        return;
    }
}

void SetupWindow::reject()
{
    // Escape, the window's close button and main's signal handler come here. With no try under way
    // the dialog closes at once.
    if (!m_trial.isRunning()) {
        dropSecrets();
        QDialog::reject();
        return;
    }
    // The dialog stays open until the client has ended; onStopped then sees After::Reject and
    // closes it.
    m_after = After::Reject;
    m_trial.stop();
    say(QStringLiteral("Stopping…"));
}
