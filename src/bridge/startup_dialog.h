#pragma once

#include <QDialog>

class BridgeLinks;
class QGroupBox;
class QLineEdit;
class QPushButton;
class UiSeam;

// frmDDES, "Start Up": asks for the IRC client's link service name and runs the link step.
// Always topmost; no close box, and neither Enter nor Escape presses a button, so "OK" after
// a successful link and "Cancel" are the only ways out.
class StartupDialog : public QDialog
{
    Q_OBJECT
public:
    StartupDialog(BridgeLinks &links, UiSeam &seam, QWidget *parent = nullptr);

    QLineEdit *txtDDES() const { return m_txtDDES; }
    QPushButton *btnOK() const { return m_btnOK; }
    QPushButton *btnCANCEL() const { return m_btnCANCEL; }

    // Escape and the window manager's close request land here: the dialog stays open.
    void reject() override {}

    // Click of btnOK: the link step; on success the dialog closes accepted, on failure a box
    // says so and the dialog stays open with the name as typed.
    void onOkClicked();
    // Click of btnCANCEL: ends the program at once; nothing is saved or sent.
    void onCancelClicked();

private:
    BridgeLinks &m_links;
    UiSeam &m_seam;
    QGroupBox *m_frame = nullptr;
    QLineEdit *m_txtDDES = nullptr;
    QPushButton *m_btnOK = nullptr;
    QPushButton *m_btnCANCEL = nullptr;
};
