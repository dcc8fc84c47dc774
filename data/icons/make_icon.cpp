// make_icon: turns the checked-in XPM pixel art into the 32x32 16-colour PNG that the window and
// the desktop menu show. Runs at build time, so the picture's source stays a text file.
//
//     make_icon IN.xpm OUT.png
#include <QColor>
#include <QImage>
#include <QList>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_icon IN.xpm OUT.png\n");
        return 2;
    }
    const QImage art(QString::fromLocal8Bit(argv[1]));
    if (art.isNull() || art.size() != QSize(32, 32)) {
        std::fprintf(stderr, "make_icon: %s is not a 32x32 picture\n", argv[1]);
        return 1;
    }
    // The palette is exactly the colours the art uses, so the PNG is a palette image of at most
    // sixteen entries rather than whatever the reader happened to load.
    QList<QRgb> table;
    for (int y = 0; y < art.height(); ++y)
        for (int x = 0; x < art.width(); ++x) {
            const QRgb c = art.pixel(x, y);
            if (!table.contains(c))
                table.append(c);
        }
    if (table.size() > 16) {
        std::fprintf(stderr, "make_icon: %s uses %d colours, more than 16\n", argv[1],
                     int(table.size()));
        return 1;
    }
    const QImage out =
        art.convertToFormat(QImage::Format_Indexed8, table, Qt::ThresholdDither | Qt::AvoidDither);
    if (!out.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
