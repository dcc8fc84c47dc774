#pragma once

#include <QDialog>

class QGroupBox;
class QLineEdit;
class QPushButton;

// The two session dialogs. Both have a title and a border and nothing else, stay out of the
// taskbar, and neither Escape, Enter nor the window manager's close request does anything:
// OK and Cancel are their only ways out. What the buttons do is the lifecycle's; the dialogs
// only carry the controls.

// frmREQ, "Initiate Session": the nick to ask, run modally by New Session and loaded afresh
// each time, so the box always starts with "Nick".
class RequestDialog : public QDialog
{
    Q_OBJECT
public:
    explicit RequestDialog(QWidget *parent = nullptr);

    QLineEdit *txtNICK() const { return m_txtNICK; }
    QPushButton *btnOK() const { return m_btnOK; }
    QPushButton *btnCANCEL() const { return m_btnCANCEL; }

    // Escape and the close request land here.
    void reject() override {}

private:
    QGroupBox *m_frame = nullptr;
    QLineEdit *m_txtNICK = nullptr;
    QPushButton *m_btnOK = nullptr;
    QPushButton *m_btnCANCEL = nullptr;
};

// frmASK, "Requesting Session": an incoming request, shown without blocking the main window.
// ASK holds the requester's nick and may be edited before answering.
class AskDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AskDialog(QWidget *parent = nullptr);

    QLineEdit *ASK() const { return m_ASK; }
    QPushButton *btnOK() const { return m_btnOK; }
    QPushButton *btnCANCEL() const { return m_btnCANCEL; }

    void reject() override {}

private:
    QGroupBox *m_frame = nullptr;
    QLineEdit *m_ASK = nullptr;
    QPushButton *m_btnOK = nullptr;
    QPushButton *m_btnCANCEL = nullptr;
};
