// The baselines of bench_startup: the least a Qt Widgets program does to show a window, with
// the game's one application attribute. Built with GRIDWICK_BASELINE_TEXT the window also
// holds a label and a button in the game's font, so that the first use of the font database
// and of text layout, which any window with words in it pays, is counted too.
#include <QApplication>
#include <QWidget>
#ifdef GRIDWICK_BASELINE_TEXT
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#endif

int main(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    QApplication app(argc, argv);
    QWidget window;
#ifdef GRIDWICK_BASELINE_TEXT
    auto *layout = new QVBoxLayout(&window);
    auto *label = new QLabel(QStringLiteral("Name of the IRC client's link:"));
    label->setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    layout->addWidget(label);
    layout->addWidget(new QPushButton(QStringLiteral("OK")));
#endif
    window.show();
    return app.exec();
}
