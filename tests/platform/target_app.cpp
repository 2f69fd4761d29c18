// tolvan_test_target: the focused application of the desktop tests, a small
// window with one text field. It reads commands on standard input, one a line,
// and answers on standard output (texts as hex of their UTF-8):
//   text                  -> "text <hex>", the field's contents
//   clear                 -> "cleared"
//   copy <hex>            -> "copied", after putting the text on the clipboard
//   clipboard             -> "clipboard <hex>", the clipboard's text
// It prints "ready" once its window is active and the field has the focus.

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

void answer(const std::string& line)
{
    std::cout << line << std::endl;
}

std::string hex(const QString& text)
{
    return text.toUtf8().toHex().toStdString();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tolvan test target"));
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    field->setObjectName(QStringLiteral("field"));
    layout->addWidget(field);
    window.resize(480, 80);
    window.move(100, 100);
    window.show();
    window.raise();
    window.activateWindow();
    field->setFocus();

    QTimer focus_check;
    QObject::connect(&focus_check, &QTimer::timeout, [&] {
        if (window.isActiveWindow() && field->hasFocus()) {
            focus_check.stop();
            answer("ready");
        } else {
            window.activateWindow();
            field->setFocus();
        }
    });
    focus_check.start(20);

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const std::string command = line.substr(0, line.find(' '));
            const std::string argument = line.size() > command.size() ? line.substr(command.size() + 1) : "";
            if (command == "text") {
                answer("text " + hex(field->text()));
            } else if (command == "clear") {
                field->clear();
                answer("cleared");
            } else if (command == "copy") {
                QApplication::clipboard()->setText(
                    QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(argument))));
                answer("copied");
            } else if (command == "clipboard") {
                answer("clipboard " + hex(QApplication::clipboard()->text()));
            } else {
                answer("unknown " + command);
            }
        }
    });
    return app.exec();
}
