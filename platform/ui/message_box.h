// One message-box service for every program window: caption, texts, icon
// and buttons. Tests install a responder that sees each message and answers
// it instead of a user; without one a real modal box is shown.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace tollvane::ui {

enum class Icon { None, Information, Warning, Critical, Question };
enum class Button { Ok, Cancel, Yes, No };

struct Message {
    std::string caption;      // window title
    std::string text;         // main message
    std::string informative;  // the smaller explanatory text
    Icon icon = Icon::Information;
    std::vector<Button> buttons{Button::Ok};
    std::vector<std::string> buttonTitles;  // optional, one per button
    bool sheet = false;  // attached to its window (window-modal), not application-modal
};

using Responder = std::function<Button(const Message&)>;

class MessageBoxService {
public:
    // Shows the message and returns the button pressed. A sheet returns Ok
    // at once without a responder; its end needs no answer.
    static Button show(QWidget* parent, const Message& message);
    // Installs a responder (empty: real boxes again). Returns the previous one.
    static Responder setResponder(Responder responder);
};

}  // namespace tollvane::ui
