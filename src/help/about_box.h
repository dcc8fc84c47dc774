#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace help {

// frmABOUT: the program's title line, its rights notice, a short history with the licence,
// and "OK". Modeless; OK and the close box unload it.
class AboutBox : public QWidget
{
    Q_OBJECT
public:
    AboutBox();

    QLabel *titleLine() const { return m_title; }
    QLabel *rightsNotice() const { return m_rights; }
    QPlainTextEdit *history() const { return m_history; }
    QPushButton *btnOK() const { return m_ok; }

private:
    QLabel *m_title = nullptr;
    QLabel *m_rights = nullptr;
    QPlainTextEdit *m_history = nullptr;
    QPushButton *m_ok = nullptr;
};

// Click of "About": loads the box when none is loaded (the topmost rule applies then) and
// otherwise brings the open one forward.
class AboutBoxLoader
{
public:
    explicit AboutBoxLoader(std::function<void(QWidget *)> applyTopmostRule);
    ~AboutBoxLoader();
    AboutBoxLoader(const AboutBoxLoader &) = delete;
    AboutBoxLoader &operator=(const AboutBoxLoader &) = delete;

    void open();
    // The box while it is loaded, else null.
    AboutBox *box() const { return m_box; }

private:
    std::function<void(QWidget *)> m_applyTopmostRule;
    QPointer<AboutBox> m_box;
};

} // namespace help
