// SPDX-License-Identifier: MIT

#include "ui/chat_window.h"

#include "app/settings.h"
#include "common/white_space.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "ui/application_icon.h"
#include "ui/contact_list.h"
#include "ui/conversation_text.h"
#include "ui/conversation_view.h"
#include "ui/desktop_notification.h"
#include "ui/find_bar.h"
#include "ui/history_writer.h"
#include "ui/message_dialog.h"
#include "ui/status_line.h"
#include "ui/wait_cursor.h"
#include "ui/window_keys.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>

#include <optional>

namespace {

QString connected_text()
{
    return QCoreApplication::translate("ChatWindow", "Connected to %1:%2")
        .arg(SERVER_HOST, QString::number(SERVER_PORT));
}

QLabel* make_label(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Names and server texts are shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// How much of a message a notification shows: its start, on one line.
QString excerpt(const QString& text)
{
    constexpr qsizetype LENGTH = 120;
    QString line = text.simplified();
    if (line.size() <= LENGTH)
        return line;
    qsizetype cut = LENGTH - 1;
    // Never split the two halves of a character beyond the Basic Multilingual Plane.
    if (line.at(cut - 1).isHighSurrogate())
        --cut;
    return line.left(cut) + QChar(0x2026);
}

// Whether `record` came from `contact`.
bool sent_by(const MessageRecord& record, const QString& contact)
{
    return record.sender.is_text() && record.sender.text() == contact;
}

} // namespace

ChatWindow::ChatWindow(const UserDirectory& users, const User& current_user)
    : users(users)
    , current_user(current_user)
    , refresh_job(new QTimer(this))
{
    setWindowTitle(tr("Murmelo - %1").arg(current_user.nickname));
    resize(820, 520);
    setMinimumSize(700, 420);
    setWindowIcon(application_icon());

    refresh_job->setObjectName(QStringLiteral("refresh_job"));
    refresh_job->setSingleShot(true);
    // A coarse timer may fire up to 5% early or late.
    refresh_job->setTimerType(Qt::PreciseTimer);
    refresh_job->setInterval(REFRESH_MS);
    connect(refresh_job, &QTimer::timeout, this, &ChatWindow::refresh_messages);

    build_ui();
    populate_contacts();
    refresh_messages();
}

void ChatWindow::build_ui()
{
    auto* header = make_label(tr("Logged in as %1").arg(display_name(current_user)),
                              QStringLiteral("logged_in_label"), this);
    // Long texts are cut off at the window's edge rather than widening the window.
    header->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* contacts_label = make_label(tr("Contacts"), QStringLiteral("contacts_label"), this);
    contact_list = new ContactList(this);
    contact_list->setObjectName(QStringLiteral("contact_list"));
    contact_list->setAccessibleName(tr("Contacts"));
    connect(contact_list, &ContactList::user_selected, this, &ChatWindow::on_contact_selected);

    chat_title_var = make_label(tr("Select a contact"), QStringLiteral("chat_title_var"), this);
    chat_title_var->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    history = new ConversationView(this);
    history->setObjectName(QStringLiteral("history"));
    history->setAccessibleName(tr("Conversation"));
    history->verticalScrollBar()->setObjectName(QStringLiteral("history_scroll_bar"));
    find_bar = new FindBar(history, this);

    message_entry = new QLineEdit(this);
    message_entry->setObjectName(QStringLiteral("message_entry"));
    message_entry->setAccessibleName(tr("Message"));
    connect(message_entry, &QLineEdit::returnPressed, this, &ChatWindow::send_message);

    auto* send_button = new QPushButton(tr("Send"), this);
    send_button->setObjectName(QStringLiteral("send_button"));
    send_button->setAccessibleName(tr("Send"));
    connect(send_button, &QPushButton::clicked, this, &ChatWindow::send_message);

    // A screen reader reads the line by its text, which an accessible name would replace; the
    // description says what the line is.
    status_var = new StatusLine(connected_text(), this);
    status_var->setAccessibleDescription(tr("Status"));
    status_var->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* left_panel = new QVBoxLayout;
    left_panel->setSpacing(0);
    left_panel->addWidget(contacts_label, 0, Qt::AlignLeft);
    left_panel->addSpacing(6);
    left_panel->addWidget(contact_list, 1);

    auto* compose_row = new QHBoxLayout;
    compose_row->setSpacing(8);
    compose_row->addWidget(message_entry, 1);
    compose_row->addWidget(send_button);

    auto* right_panel = new QVBoxLayout;
    right_panel->setSpacing(0);
    right_panel->addWidget(chat_title_var);
    right_panel->addSpacing(6);
    right_panel->addWidget(history, 1);
    // Hidden, the bar takes no room.
    right_panel->addWidget(find_bar);
    right_panel->addSpacing(10);
    right_panel->addLayout(compose_row);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);
    grid->addWidget(header, 0, 0, 1, 2);
    grid->addLayout(left_panel, 1, 0);
    grid->addLayout(right_panel, 1, 1);
    grid->addWidget(status_var, 2, 0, 1, 2);

    setTabOrder(contact_list, history);
    setTabOrder(history, message_entry);
    setTabOrder(message_entry, send_button);
    add_close_and_quit_keys(this);

    auto* find_shortcut = new QShortcut(QKeySequence::Find, this);
    find_shortcut->setObjectName(QStringLiteral("find_shortcut"));
    connect(find_shortcut, &QShortcut::activated, find_bar, &FindBar::open);
    for (const bool backward : {false, true}) {
        auto* again =
            new QShortcut(backward ? QKeySequence::FindPrevious : QKeySequence::FindNext, this);
        connect(again, &QShortcut::activated, find_bar, [this, backward] {
            if (find_bar->isVisible())
                find_bar->find_next(backward);
        });
    }

    // The user can type a message as soon as the window opens.
    message_entry->setFocus();
}

void ChatWindow::populate_contacts()
{
    contact_items = contact_usernames(users, current_user.username);

    contact_list->clear();
    for (const QString& username : std::as_const(contact_items))
        contact_list->addItem(display_name(users.value(username)));
    contact_list->updateGeometry();

    if (!contact_items.isEmpty() && selected_username.isEmpty()) {
        contact_list->setCurrentRow(0);
        selected_username = contact_items.first();
        update_chat_title();
    }
}

void ChatWindow::on_contact_selected()
{
    const int row = contact_list->selected_row();
    if (row < 0)
        return;
    selected_username = contact_items.at(row);
    last_signature.reset();
    update_chat_title();
    render_history();
}

void ChatWindow::update_chat_title()
{
    if (selected_username.isEmpty())
        chat_title_var->setText(tr("Select a contact"));
    else
        chat_title_var->setText(
            tr("Chat with %1").arg(display_name(users.value(selected_username))));
}

void ChatWindow::closeEvent(QCloseEvent* event)
{
    on_close();
    QWidget::closeEvent(event);
}

void ChatWindow::on_close()
{
    refresh_job->stop();
    deleteLater();
}

Conversation ChatWindow::get_conversation_messages(const MessageSink& take) const
{
    if (selected_username.isEmpty())
        return {};
    return fetch_conversation(current_user.username, current_user.password, selected_username,
                              last_signature ? last_signature->conversation() : Conversation(),
                              take);
}

void ChatWindow::render_history()
{
    // The view's text is written while the response is read, so that a long conversation is
    // never held as a list of messages; it is shown only if the conversation changed.
    HistoryWriter text(users);
    // The newest message from the contact beyond those on screen. Only a timed refresh redraws
    // with a signature already on screen: the first drawing, a change of contact and a send all
    // start afresh, and none of them draws attention.
    std::optional<MessageRecord> arrived;
    const qsizetype on_screen = last_signature ? last_signature->conversation().count : -1;
    qsizetype index = 0;
    Conversation conversation;
    try {
        conversation = get_conversation_messages([&](const MessageRecord& record) {
            text.add(record);
            if (on_screen >= 0 && index++ >= on_screen && sent_by(record, selected_username))
                arrived = record;
        });
    } catch (const ChatClientError& error) {
        status_var->setText(error.text());
        schedule_refresh();
        return;
    }
    status_var->setText(connected_text());

    ChangeSignature signature(conversation);
    if (signature == last_signature) {
        schedule_refresh();
        return;
    }
    last_signature = std::move(signature);

    // The whole text at once: the view lays out only what is visible, so even a long
    // conversation is cheap to show.
    text.show_in(history);
    QScrollBar* scroll_bar = history->verticalScrollBar();
    scroll_bar->setValue(scroll_bar->maximum());

    if (arrived && !isActiveWindow())
        draw_attention(*arrived);
    schedule_refresh();
}

void ChatWindow::draw_attention(const MessageRecord& message)
{
    QApplication::alert(this);
    send_desktop_notification(sender_name(message.sender, users),
                              excerpt(member_text(message.text)));
}

void ChatWindow::refresh_messages()
{
    refresh_job->stop();
    // While a dialog waits for the user, a refresh would block it for the length of the
    // exchange and change the status line under it; the chain waits another round instead.
    if (QApplication::activeModalWidget()) {
        schedule_refresh();
        return;
    }
    render_history();
}

void ChatWindow::schedule_refresh()
{
    if (!refresh_job->isActive())
        refresh_job->start();
}

void ChatWindow::send_message()
{
    if (selected_username.isEmpty()) {
        show_message_dialog(this, QMessageBox::Warning, tr("No contact selected"),
                            tr("Choose a contact first."));
        return;
    }
    // What the field shows: it shows a line break or another control character that a paste
    // brought in as a blank, and that blank is what goes out.
    const QString text = trimmed(message_entry->displayText());
    if (text.isEmpty())
        return;

    WaitCursor wait;
    try {
        post_message(current_user.username, current_user.password, selected_username, text);
    } catch (const ChatClientError& error) {
        wait.restore();
        status_var->setText(error.text());
        show_message_dialog(this, QMessageBox::Critical, tr("Send failed"), error.text());
        return;
    }
    message_entry->clear();
    last_signature.reset();
    status_var->setText(connected_text());
    render_history();
    wait.restore();
    message_entry->setFocus();
}
