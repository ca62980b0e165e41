// Placeholder entry point; replaced by the real start-up once the windows exist.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label("AI Brivane");
    label.show();
    return QApplication::exec();
}
