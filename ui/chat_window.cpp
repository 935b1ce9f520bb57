// SPDX-License-Identifier: MIT

#include "ui/chat_window.h"

#include "app/settings.h"
#include "common/white_space.h"
#include "protocol/chat_client.h"
#include "protocol/chat_client_error.h"
#include "ui/application_icon.h"
#include "ui/contact_list.h"
#include "ui/contact_notifier.h"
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
#include <utility>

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

// What a poll's messages tell the window as they are read, without keeping them: how many the
// contact sent the user, and the newest from the contact, of all and of those beyond the ones
// on screen.
struct Arrivals
{
    Arrivals(const QString& contact, const QString& user, std::optional<qsizetype> shown)
        : contact(contact)
        , user(user)
        , shown(shown)
    {}

    QString contact;
    QString user;
    // None: nothing is to draw attention.
    std::optional<qsizetype> shown;
    qsizetype index = 0;
    qint64 from_contact = 0;
    std::optional<MessageRecord> newest;
    std::optional<MessageRecord> newest_beyond;

    void take(const MessageRecord& record)
    {
        const bool beyond = index++ >= shown.value_or(0);
        if (!sent_by(record, contact))
            return;
        if (record.recipient.is_text() && record.recipient.text() == user)
            ++from_contact;
        if (!shown)
            return;
        newest = record;
        if (beyond)
            newest_beyond = record;
    }
};

} // namespace

ChatWindow::ChatWindow(const UserDirectory& users, const User& current_user)
    : users(users)
    , current_user(current_user)
    , feed(current_user)
    , refresh_job(new QTimer(this))
    , notifier(new ContactNotifier(this))
{
    update_window_title();
    resize(820, 520);
    setMinimumSize(700, 420);
    setWindowIcon(application_icon());

    refresh_job->setObjectName(QStringLiteral("refresh_job"));
    refresh_job->setSingleShot(true);
    // A coarse timer may fire up to 5% early or late.
    refresh_job->setTimerType(Qt::PreciseTimer);
    refresh_job->setInterval(REFRESH_MS);
    connect(refresh_job, &QTimer::timeout, this, &ChatWindow::refresh_messages);
    connect(notifier, &ContactNotifier::chosen, this, &ChatWindow::bring_forward_with);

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
    connect(find_bar, &FindBar::closed, this, [this] { message_entry->setFocus(); });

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
    auto* status_row = new QHBoxLayout;
    status_row->setSpacing(8);
    status_row->addWidget(status_var, 1);
    // The spoken and the shown text of a plain connection stay as they are; with TLS a mark
    // beside the line says so, and the line's description too.
    if (SERVER_TLS) {
        status_var->setAccessibleDescription(tr("Status, encrypted with TLS"));
        encryption_var = make_label(tr("Encrypted (TLS)"), QStringLiteral("encryption_var"), this);
        encryption_var->setToolTip(
            tr("Every exchange with the server is encrypted, and its certificate was checked."));
        encryption_var->setForegroundRole(QPalette::PlaceholderText);
        status_row->addWidget(encryption_var);
    }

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
    grid->addLayout(status_row, 2, 0, 1, 2);

    // The order in which they are drawn: the find bar, while it shows, sits between the
    // conversation and the compose field.
    setTabOrder(contact_list, history);
    find_bar->chain_tab_order(history, message_entry);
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
        feed.select(selected_username);
        unread.show(selected_username);
        update_chat_title();
    }
}

void ChatWindow::on_contact_selected()
{
    const int row = contact_list->selected_row();
    if (row < 0)
        return;
    select_contact(row);
}

void ChatWindow::select_contact(int row)
{
    const QString left = std::exchange(selected_username, contact_items.at(row));
    if (shown_from_contact && left != selected_username)
        unread.leave(left, *shown_from_contact);
    shown_from_contact.reset();
    feed.select(selected_username);
    unread.show(selected_username);
    notifier->withdraw(selected_username);
    find_bar->forget_results();
    contact_list->set_unread(row, 0);
    update_window_title();
    update_chat_title();
    render_history();
}

void ChatWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The conversation is in front of the user now: its notifications have done their work.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() &&
        !selected_username.isEmpty()) {
        notifier->withdraw(selected_username);
        find_bar->forget_results();
    }
}

void ChatWindow::show_status(const QString& text)
{
    status_var->setText(text);
    if (encryption_var)
        encryption_var->setVisible(!status_var->failing());
}

void ChatWindow::bring_forward_with(const QString& contact)
{
    const int row = contact_items.indexOf(contact);
    if (row >= 0) {
        contact_list->setCurrentRow(row);
        select_contact(row);
    }
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void ChatWindow::update_window_title()
{
    const QString title = tr("Murmelo - %1").arg(current_user.nickname);
    const qint64 total = unread.total();
    setWindowTitle(total > 0 ? tr("(%1) %2").arg(QString::number(total), title) : title);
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

void ChatWindow::render_history()
{
    draw_conversation(false);
}

void ChatWindow::draw_conversation(bool after_send)
{
    // The view's text is written while the response is read, so that a long conversation is
    // never held as a list of messages; it is shown only if the conversation changed.
    HistoryWriter text(users);
    Arrivals arrivals(selected_username, current_user.username, feed.shown(after_send));
    ConversationFeed::Update update;
    try {
        update = feed.poll(
            [&](const MessageRecord& record) {
                text.add(record);
                arrivals.take(record);
            },
            after_send);
    } catch (const ChatClientError& error) {
        show_status(error.text());
        schedule_refresh();
        return;
    }
    show_status(connected_text());
    take_activity(update.extension);

    QScrollBar* scroll_bar = history->verticalScrollBar();
    switch (update.change) {
    case ConversationFeed::Update::Change::None:
        if (after_send)
            scroll_bar->setValue(scroll_bar->maximum());
        break;
    case ConversationFeed::Update::Change::Appended:
        if (shown_from_contact)
            *shown_from_contact += arrivals.from_contact;
        text.append_in(history);
        if (arrivals.newest && !isActiveWindow())
            draw_attention(*arrivals.newest);
        break;
    case ConversationFeed::Update::Change::Replaced:
        shown_from_contact = arrivals.from_contact;
        // The whole text at once: the view lays out only what is visible, so even a long
        // conversation is cheap to show.
        text.show_in(history);
        scroll_bar->setValue(scroll_bar->maximum());
        if (arrivals.newest_beyond && !isActiveWindow())
            draw_attention(*arrivals.newest_beyond);
        break;
    }
    schedule_refresh();
}

void ChatWindow::draw_attention(const MessageRecord& message)
{
    QApplication::alert(this);
    notifier->notify(selected_username, sender_name(message.sender, users),
                     excerpt(member_text(message.text)));
}

void ChatWindow::take_activity(const FetchExtension& extension)
{
    if (!extension.activity)
        return;
    // Only the contacts have a row to mark; any other name is none of the window's business.
    QHash<QString, qint64> contacts;
    for (auto it = extension.activity->cbegin(); it != extension.activity->cend(); ++it) {
        if (contact_items.contains(it.key()))
            contacts.insert(it.key(), it.value());
    }
    const QStringList risen = unread.take(selected_username, contacts);
    if (risen.isEmpty())
        return;
    for (const QString& contact : risen)
        contact_list->set_unread(int(contact_items.indexOf(contact)), unread.unread(contact));
    update_window_title();
    if (!isActiveWindow()) {
        for (const QString& contact : risen)
            draw_attention_to(contact);
    }
}

void ChatWindow::draw_attention_to(const QString& contact)
{
    QApplication::alert(this);
    notifier->notify(contact, sender_name(MessageField::from_text(contact), users),
                     tr("Unread messages: %1").arg(QString::number(unread.unread(contact))));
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
        feed.send(text);
    } catch (const ChatClientError& error) {
        wait.restore();
        show_status(error.text());
        show_message_dialog(this, QMessageBox::Critical, tr("Send failed"), error.text());
        return;
    }
    message_entry->clear();
    show_status(connected_text());
    draw_conversation(true);
    wait.restore();
    message_entry->setFocus();
}
