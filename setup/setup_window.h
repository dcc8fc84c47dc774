#pragma once

#include "setup/setup_options.h"
#include "setup/trial.h"

#include <QDialog>
#include <QStringList>

#include <memory>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTemporaryFile;

// The first-run set-up window (gridwick-setup): the server and port (well-known networks
// offered), TLS, the nick, and optionally a server password and a SASL login. "Connect"
// tries them with gridwick-irc itself (Trial) and shows each step; a failure shows what the
// client and the server said, and the form stays for another try. Registered under another
// nick than asked for (someone holds it), it asks whether to go on under that one. Once
// they work, the window ends accepted and options() are what worked: the passwords then
// stand in server.pass and sasl.pass in the folder (mode 0600), which the options name.
class SetupWindow : public QDialog
{
    Q_OBJECT
public:
    // folder: the game's data folder (companion.args fills the form in, the password files
    // go there); client: the gridwick-irc program.
    SetupWindow(QString folder, QString client, QWidget *parent = nullptr);
    ~SetupWindow() override;

    // Once accepted: the options of gridwick-irc, one argument each.
    QStringList options() const { return m_final; }

    // Ends as Cancel does: a try under way is stopped first (rejected once it has).
    void reject() override;

private:
    void buildForm();
    void fillIn(const setup::Choice &saved);
    void connectClicked();
    void onRegistered(const QString &nick);
    void onFailed(const QString &why, const QStringList &said);
    void onStopped();
    void setBusy(bool busy);
    // Shown in the window and echoed on stderr, for a player at a terminal (and the tests).
    void say(const QString &text);
    void echo(const QString &text);
    // The password of a box into a new private file in the folder; "" when the box is empty,
    // nullopt (with a message shown) when it cannot be written.
    std::optional<QString> writeSecret(QLineEdit *box, const QString &name,
                                       std::unique_ptr<QTemporaryFile> *file);
    void dropSecrets();
    bool keepSecrets();

    QString m_folder;
    setup::Choice m_saved;
    setup::Trial m_trial;

    QComboBox *m_network = nullptr;
    QLineEdit *m_server = nullptr;
    QSpinBox *m_port = nullptr;
    QCheckBox *m_tls = nullptr;
    QLineEdit *m_nick = nullptr;
    QLineEdit *m_serverPassword = nullptr;
    QLineEdit *m_saslUser = nullptr;
    QLineEdit *m_saslPassword = nullptr;
    QLabel *m_status = nullptr;
    QDialogButtonBox *m_buttons = nullptr;
    QPushButton *m_connect = nullptr;

    // What is being tried: the choice, and the new password files until they are kept.
    setup::Choice m_trying;
    std::unique_ptr<QTemporaryFile> m_serverSecret;
    std::unique_ptr<QTemporaryFile> m_saslSecret;
    enum class After
    {
        Nothing, // a failure: the form again
        Accept,  // it worked: keep the passwords, end accepted
        Reject   // cancelled or closed: end rejected
    };
    After m_after = After::Nothing;
    QStringList m_final;
};
