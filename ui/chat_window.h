// SPDX-License-Identifier: MIT

#pragma once

#include "app/user.h"
#include "protocol/message_record.h"
#include "ui/conversation_feed.h"
#include "ui/unread_counts.h"

#include <QStringList>
#include <QWidget>

#include <optional>

class ContactList;
class ContactNotifier;
class ConversationView;
class FindBar;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QTimer;
class StatusLine;

// The window of a logged-in user: the contacts on the left, the conversation with the selected
// contact on the right, kept current once a second, and a field to send a message to it.
class ChatWindow : public QWidget
{
    Q_OBJECT

public:
    // A top-level window: lists the contacts, selects the first, and fetches and draws its
    // conversation, which arms the refresh timer. `users` must outlive the window.
    ChatWindow(const UserDirectory& users, const User& current_user);

    // One refresh: fetches the conversation, rebuilds the view only when it changed, and makes
    // sure one timed refresh is pending.
    void render_history();
    // The timer's action.
    void refresh_messages();
    // Arms the refresh timer unless it is already pending.
    void schedule_refresh();

    // Sends the compose field's text to the selected contact and redraws the conversation.
    void send_message();

    // The window manager's close request: cancels the pending refresh and destroys the window.
    void on_close();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build_ui();
    void populate_contacts();
    void on_contact_selected();
    // Shows the contact of `row`, as a selection by the user does.
    void select_contact(int row);
    void update_chat_title();
    // The title, with the number of unread messages before it while there are any.
    void update_window_title();
    // What render_history() does; after a send the view shows the conversation's end in any
    // case and nothing draws attention.
    void draw_conversation(bool after_send);
    // Counts the other contacts' new messages that a fetch reply reports.
    void take_activity(const FetchExtension& extension);
    // A new message from the contact while the window is not the active one: the window asks
    // for attention and the desktop shows a notification with the sender and the text's start.
    void draw_attention(const MessageRecord& message);
    // The same for new messages from a contact not shown.
    void draw_attention_to(const QString& contact);
    // A click on a notification: the window comes forward with `contact` shown.
    void bring_forward_with(const QString& contact);
    // Sets the status line; the mark of an encrypted connection shows while it is connected.
    void show_status(const QString& text);

    const UserDirectory& users;
    const User current_user;
    // Empty while no contact is selected; usernames are never empty.
    QString selected_username;
    ConversationFeed feed;
    // One-shot; pending while active.
    QTimer* refresh_job = nullptr;
    // The contacts' usernames, in the order of the rows of contact_list.
    QStringList contact_items;
    UnreadCounts unread;
    // How many messages from the contact shown the view holds, when it has been drawn.
    std::optional<qint64> shown_from_contact;
    ContactNotifier* notifier = nullptr;

    StatusLine* status_var = nullptr;
    // Beside the status line, with TLS on only.
    QLabel* encryption_var = nullptr;
    QLabel* chat_title_var = nullptr;
    ContactList* contact_list = nullptr;
    ConversationView* history = nullptr;
    FindBar* find_bar = nullptr;
    QLineEdit* message_entry = nullptr;
};
