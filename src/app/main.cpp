#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("IRC Gridwick Version 2.0 (32-bit)"));
    window.show();
    return app.exec();
}
