#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>

#include <cstdio>

// lumafold-render-icon SVG SIZE PNG: draws the SVG into a square PNG of SIZE pixels. The desktop's
// icon themes want PNGs at fixed sizes beside the scalable drawing; making them from that one
// drawing at build time keeps them from drifting apart.
int main(int argc, char *argv[])
{
    // Drawing into an image needs no display, and the build may have none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fputs("usage: lumafold-render-icon SVG SIZE PNG\n", stderr);
        return 2;
    }
    bool isNumber = false;
    const int size = arguments.at(2).toInt(&isNumber);
    QSvgRenderer renderer(arguments.at(1));
    if (!renderer.isValid() || !isNumber || size <= 0) {
        std::fprintf(stderr, "lumafold-render-icon: cannot draw %s at %s pixels\n", qPrintable(arguments.at(1)),
                     qPrintable(arguments.at(2)));
        return 1;
    }

    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    if (!image.save(arguments.at(3), "PNG")) {
        std::fprintf(stderr, "lumafold-render-icon: cannot write %s\n", qPrintable(arguments.at(3)));
        return 1;
    }
    return 0;
}
