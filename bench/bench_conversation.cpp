// SPDX-License-Identifier: MIT

// The chat window with long conversations (offscreen): reading a fetch response, a changed poll
// end to end against the real chat server, rebuilding the conversation view; with
// --unchanged-poll an unchanged poll beside its floor, and with --memory the memory a long
// conversation on screen takes.
#include "app/settings.h"
#include "bench/bare_client.h"
#include "bench/minimal_server.h"
#include "bench/sample_conversation.h"
#include "protocol/chat_client.h"
#include "protocol/fetch_response.h"
#include "server/store/sqlite_store.h"
#include "tests/support/demo_users.h"
#include "tests/support/server_process.h"
#include "ui/change_signature.h"
#include "ui/chat_window.h"
#include "ui/conversation_text.h"
#include "ui/history_writer.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringList>
#include <QTest>
#include <QTextEdit>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const User& brom = demo::BROM;
const User& tavi = demo::TAVI;
const UserDirectory users = demo::directory({brom, tavi});

// A real chat server whose database holds the sample conversation of `count` messages.
ServerProcess& server_with(int count)
{
    static std::map<int, std::unique_ptr<ServerProcess>> servers;
    std::unique_ptr<ServerProcess>& server = servers[count];
    if (!server) {
        server = std::make_unique<ServerProcess>(QList<User>{brom, tavi});
        server->stop();
        {
            SqliteStore store(server->database_path());
            store_sample_conversation(store, store.find_account(brom.username)->id,
                                      store.find_account(tavi.username)->id, count);
        }
        server->start();
    }
    server->use();
    return *server;
}

// A chat window of Tavi's, its conversation with Brom on screen.
struct OpenChat
{
    OpenChat()
        : window(std::make_unique<ChatWindow>(users, tavi))
    {
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qFatal("the chat window was never shown");
    }

    QPlainTextEdit* history() const
    {
        return window->findChild<QPlainTextEdit*>(QStringLiteral("history"));
    }

    std::unique_ptr<ChatWindow> window;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Action> double milliseconds_for(Action action)
{
    const auto start = std::chrono::steady_clock::now();
    action();
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count();
}

void fetch_response_handle(benchmark::State& state)
{
    const QByteArray response = sample_fetch_response(int(state.range(0)));
    const ChangeSignature shown(
        read_fetch_response(sample_fetch_response(int(state.range(0)) + 1), {}));
    for (auto _ : state) {
        const ChangeSignature signature(read_fetch_response(response, {}));
        benchmark::DoNotOptimize(signature == shown);
    }
    state.counters["bytes"] = double(response.size());
}
BENCHMARK(fetch_response_handle)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same bytes again, as an unchanged poll receives them.
void fetch_response_handle_unchanged(benchmark::State& state)
{
    const QByteArray response = sample_fetch_response(int(state.range(0)));
    const Conversation shown = read_fetch_response(response, {});
    const ChangeSignature shown_signature(shown);
    for (auto _ : state) {
        const ChangeSignature signature(
            read_fetch_response(QByteArray(response.constData(), response.size()), shown));
        benchmark::DoNotOptimize(signature == shown_signature);
    }
}
BENCHMARK(fetch_response_handle_unchanged)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// What blocks the window once a second while nothing changes (exchange, read, compare), beside
// its floor: the same exchange with the real server made by a bare POSIX-socket client,
// receiving in the same pieces of 4096 bytes and keeping nothing; and that bare client comparing
// each piece with the last reply, as recognising an unchanged reply exactly must. Run alone
// with --unchanged-poll: the three take turns poll by poll, in an order that changes from round
// to round, and the medians leave out the polls that another process preempted. Prints lines
// of "name<TAB>value<TAB>unit".
int measure_unchanged_poll()
{
    const QByteArray line = request_line({{QStringLiteral("action"), QStringLiteral("fetch")},
                                          {QStringLiteral("username"), tavi.username},
                                          {QStringLiteral("password"), tavi.password},
                                          {QStringLiteral("peer"), brom.username}});
    for (const auto& [count, rounds] : {std::pair{10000, 300}, std::pair{100000, 45}}) {
        const ServerProcess& server = server_with(count);
        const BareClient client(server.port());
        OpenChat chat;
        const int scroll = chat.history()->verticalScrollBar()->value();
        const auto poll = [&] {
            chat.window->render_history();
        };
        const auto bare = [&] {
            if (!client.exchange(line))
                qFatal("the bare client could not connect");
        };
        const QByteArray known =
            fetch_conversation(server_endpoint(), tavi.username, tavi.password, brom.username, {})
                .response;
        const auto comparing = [&] {
            if (!client.exchange_same(line, known))
                qFatal("the bare client received another reply");
        };
        std::vector<double> poll_ms;
        std::vector<double> bare_ms;
        std::vector<double> comparing_ms;
        for (int round = 0; round < rounds; ++round) {
            // Each order of the three in turn.
            switch (round % 3) {
            case 0:
                poll_ms.push_back(milliseconds_for(poll));
                bare_ms.push_back(milliseconds_for(bare));
                comparing_ms.push_back(milliseconds_for(comparing));
                break;
            case 1:
                bare_ms.push_back(milliseconds_for(bare));
                comparing_ms.push_back(milliseconds_for(comparing));
                poll_ms.push_back(milliseconds_for(poll));
                break;
            default:
                comparing_ms.push_back(milliseconds_for(comparing));
                poll_ms.push_back(milliseconds_for(poll));
                bare_ms.push_back(milliseconds_for(bare));
                break;
            }
        }
        if (chat.history()->verticalScrollBar()->value() != scroll ||
            chat.history()->toPlainText().count(u'\n') < count)
            qFatal("the view was redrawn or is incomplete");
        std::printf("unchanged_poll/%d\t%.4f\tms\n", count, median(poll_ms));
        std::printf("unchanged_poll_floor/%d\t%.4f\tms\n", count, median(bare_ms));
        std::printf("unchanged_poll_comparing_floor/%d\t%.4f\tms\n", count, median(comparing_ms));
    }
    return 0;
}

// A poll that brings one new message: exchange, read, compare, rebuild and scroll.
void new_message_poll(benchmark::State& state)
{
    server_with(int(state.range(0)));
    OpenChat chat;
    for (auto _ : state) {
        state.PauseTiming();
        post_message(server_endpoint(), brom.username, brom.password, tavi.username,
                     QStringLiteral("One more, Tavi."));
        state.ResumeTiming();
        chat.window->render_history();
    }
    if (!chat.history()->toPlainText().endsWith(QStringLiteral("Brom: One more, Tavi.\n")))
        state.SkipWithError("the new message is not on screen");
}
BENCHMARK(new_message_poll)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with murmelo-server's extension, against a server that does nothing else: the first
// fetch brings the whole conversation with a cursor, and each poll after it sends the cursor
// back and gets only the one new message, which is added to the end of the view.
void incremental_new_message_poll(benchmark::State& state)
{
    const int count = int(state.range(0));
    const QByteArray full = "{\"cursor\": \"c0\", " + sample_fetch_response(count).mid(1);
    const QByteArray marker = "\"after\": \"";
    std::atomic<int> polls = 0;
    MinimalServer server([&](const QByteArray& request) {
        const qsizetype at = request.indexOf(marker);
        if (at < 0)
            return full;
        const qsizetype from = at + marker.size();
        const QByteArray after = request.mid(from, request.indexOf('"', from) - from);
        return "{\"ok\": true, \"after\": \"" + after + "\", \"cursor\": \"c" +
               QByteArray::number(++polls) +
               "\", \"activity\": {}, \"messages\": [{\"sender\": \"mosswren58\", "
               "\"recipient\": \"tolvane\", \"text\": \"One more, Tavi.\", "
               "\"timestamp\": \"2026-12-16 07:02:11 UTC\"}]}\n";
    });
    SERVER_PORT = server.port();
    OpenChat chat;
    for (auto _ : state)
        chat.window->render_history();
    const QString text = chat.history()->toPlainText();
    if (!text.endsWith(QStringLiteral("Brom: One more, Tavi.\n")) ||
        text.count(u'\n') != count + polls)
        state.SkipWithError("the new messages are not on screen");
}
BENCHMARK(incremental_new_message_poll)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The text of the sample conversation as the view shows it, one line a message.
QStringList shown_lines(int count)
{
    const QByteArray response = sample_fetch_response(count);
    MinimalServer server(response);
    SERVER_HOST = QStringLiteral("127.0.0.1");
    SERVER_PORT = server.port();
    OpenChat chat;
    QStringList lines = chat.history()->toPlainText().split(u'\n');
    lines.removeLast();
    return lines;
}

// Rebuilding the view from its text, as the window does, with the scroll to its end; writing
// the text as the response is read is left out.
void view_rebuild(benchmark::State& state)
{
    const MessageRecords messages =
        parse_fetch_response(sample_fetch_response(int(state.range(0))));
    OpenChat chat;
    QPlainTextEdit* history = chat.history();
    HistoryWriter text(users);
    for (auto _ : state) {
        state.PauseTiming();
        for (const MessageRecord& record : messages)
            text.add(record);
        state.ResumeTiming();
        text.show_in(history);
        history->verticalScrollBar()->setValue(history->verticalScrollBar()->maximum());
    }
    if (history->toPlainText().count(u'\n') < state.range(0))
        state.SkipWithError("the view is incomplete");
}
BENCHMARK(view_rebuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: a bare QPlainTextEdit of the view's size given the same text with one
// setPlainText, scrolled to its end.
void view_bare_plain_text(benchmark::State& state)
{
    const MessageRecords messages =
        parse_fetch_response(sample_fetch_response(int(state.range(0))));
    const QString text = history_text(messages, users);
    OpenChat chat;
    QPlainTextEdit bare(chat.history()->parentWidget());
    bare.setGeometry(chat.history()->geometry());
    bare.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    bare.setReadOnly(true);
    bare.show();
    chat.history()->hide();
    for (auto _ : state) {
        bare.setPlainText(text);
        bare.verticalScrollBar()->setValue(bare.verticalScrollBar()->maximum());
    }
}
BENCHMARK(view_bare_plain_text)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The view not taken: a QTextEdit, whose layout can indent a block's wrapped lines but lays out
// every block to learn the document's height, given the same text, scrolled to its end.
void view_text_edit_plain_text(benchmark::State& state)
{
    const MessageRecords messages =
        parse_fetch_response(sample_fetch_response(int(state.range(0))));
    const QString text = history_text(messages, users);
    OpenChat chat;
    QTextEdit other(chat.history()->parentWidget());
    other.setGeometry(chat.history()->geometry());
    other.setReadOnly(true);
    other.setUndoRedoEnabled(false);
    other.show();
    chat.history()->hide();
    for (auto _ : state) {
        other.setPlainText(text);
        other.verticalScrollBar()->setValue(other.verticalScrollBar()->maximum());
        other.viewport()->repaint();
    }
}
BENCHMARK(view_text_edit_plain_text)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One new message appended to a view of range(0) messages, as a poll that brings it does.
void view_append_one(benchmark::State& state)
{
    const MessageRecords messages =
        parse_fetch_response(sample_fetch_response(int(state.range(0))));
    OpenChat chat;
    QPlainTextEdit* history = chat.history();
    HistoryWriter text(users);
    for (const MessageRecord& record : messages)
        text.add(record);
    text.show_in(history);
    history->verticalScrollBar()->setValue(history->verticalScrollBar()->maximum());
    QApplication::processEvents();
    // range(1): the conversation's last message, with an emoji, or a line of plain words.
    MessageRecord one = messages.last();
    if (state.range(1) == 0)
        one.text = MessageField::from_text(QStringLiteral("One more, Tavi."));
    double painting = 0;
    for (auto _ : state) {
        text.add(one);
        text.append_in(history);
        // Drawing what is in sight, which any view does after a change, is counted apart.
        state.PauseTiming();
        painting += milliseconds_for([&] { history->viewport()->repaint(); });
        state.ResumeTiming();
    }
    state.counters["paint_ms"] = painting / double(state.iterations());
}
BENCHMARK(view_append_one)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: a bare QPlainTextEdit of the view's size, holding the same text, given the
// same message with appendPlainText().
void view_bare_append_one(benchmark::State& state)
{
    const MessageRecords messages =
        parse_fetch_response(sample_fetch_response(int(state.range(0))));
    OpenChat chat;
    QPlainTextEdit bare(chat.history()->parentWidget());
    bare.setGeometry(chat.history()->geometry());
    bare.setReadOnly(true);
    bare.setUndoRedoEnabled(false);
    bare.show();
    chat.history()->hide();
    bare.setPlainText(history_text(messages, users));
    QApplication::processEvents();
    MessageRecord one = messages.last();
    if (state.range(1) == 0)
        one.text = MessageField::from_text(QStringLiteral("One more, Tavi."));
    QString line;
    append_history_line(line, one, users);
    line.chop(1);
    for (auto _ : state) {
        bare.appendPlainText(line);
        state.PauseTiming();
        bare.viewport()->repaint();
        state.ResumeTiming();
    }
}
BENCHMARK(view_bare_append_one)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Showing range(0) messages of range(1) characters each, drawn once: the window's thread is
// blocked for all of it. With range(2) the text is one word, otherwise words of six letters.
void view_long_text(benchmark::State& state)
{
    const qsizetype size = state.range(1);
    const bool one_word = state.range(2) != 0;
    QString body;
    body.reserve(size);
    while (body.size() < size)
        body += one_word ? QStringLiteral("abcdef") : QStringLiteral("abcde ");
    body.truncate(size);
    MessageRecord record;
    record.sender = MessageField::from_text(brom.username);
    record.timestamp = MessageField::from_text(QStringLiteral("2026-12-16 05:14:00 UTC"));
    record.text = MessageField::from_text(body);
    body = QString();
    OpenChat chat;
    QPlainTextEdit* history = chat.history();
    HistoryWriter text(users);
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (qint64 i = 0; i < state.range(0); ++i)
            text.add(record);
        state.ResumeTiming();
        longest = std::max(longest, milliseconds_for([&] {
                               text.show_in(history);
                               history->verticalScrollBar()->setValue(
                                   history->verticalScrollBar()->maximum());
                               history->viewport()->repaint();
                           }));
    }
    state.counters["longest_ms"] = longest;
}
BENCHMARK(view_long_text)
    ->Args({1, 1 << 20, 1})
    ->Args({1, 1 << 20, 0})
    ->Args({64, 1 << 20, 1})
    ->Args({64, 1 << 20, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: building the same text in one string.
void view_text_floor(benchmark::State& state)
{
    const QStringList lines = shown_lines(int(state.range(0)));
    for (auto _ : state) {
        QString text;
        for (const QString& line : lines) {
            text += line;
            text += u'\n';
        }
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(view_text_floor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

qint64 status_kib(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The resident memory with what was freed given back first.
qint64 trimmed_resident_kib()
{
    malloc_trim(0);
    return status_kib("VmRSS:");
}

// Forgets the peak so far, so that the next reading covers only what follows; what was freed
// before is given back first.
void reset_peak_memory()
{
    malloc_trim(0);
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    if (clear_refs.open(QIODevice::WriteOnly))
        clear_refs.write("5");
}

// A MinimalServer with a fixed reply in a process of its own, so that the reply's bytes do not
// count in the measuring process's memory. Made before the measuring process starts any thread.
class ReplyServerProcess
{
public:
    explicit ReplyServerProcess(int count)
    {
        int port_pipe[2];
        int stop_pipe[2];
        if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0)
            qFatal("pipe2 failed");
        child = ::fork();
        if (child < 0)
            qFatal("fork failed");
        if (child == 0) {
            ::close(port_pipe[0]);
            ::close(stop_pipe[1]);
            {
                const MinimalServer server(count > 0 ? sample_fetch_response(count)
                                                     : QByteArray(EMPTY_REPLY));
                const quint16 port = server.port();
                [[maybe_unused]] const ssize_t written = ::write(port_pipe[1], &port, sizeof port);
                // Serves until the measuring process closes its end, or ends.
                char byte;
                while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
                }
            }
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(stop_pipe[0]);
        stop = stop_pipe[1];
        if (::read(port_pipe[0], &listening_port, sizeof listening_port) != sizeof listening_port)
            qFatal("the reply server did not start");
        ::close(port_pipe[0]);
    }

    ~ReplyServerProcess()
    {
        ::close(stop);
        ::waitpid(child, nullptr, 0);
    }

    ReplyServerProcess(const ReplyServerProcess&) = delete;
    ReplyServerProcess& operator=(const ReplyServerProcess&) = delete;

    quint16 port() const { return listening_port; }

private:
    static constexpr char EMPTY_REPLY[] = "{\"ok\": true, \"messages\": []}\n";

    pid_t child = -1;
    int stop = -1;
    quint16 listening_port = 0;
};

// Run alone in a process of its own: the peak resident memory with a 100,000-message
// conversation on screen, against the size of the text, and where the memory goes. The peak
// covers opening the chat window and drawing the conversation; the servers run in processes of
// their own.
int measure_memory(const ReplyServerProcess& empty, const ReplyServerProcess& full)
{
    qint64 empty_peak;
    {
        SERVER_PORT = empty.port();
        OpenChat chat;
        empty_peak = status_kib("VmHWM:");
    }
    SERVER_PORT = full.port();
    reset_peak_memory();
    const qint64 before = status_kib("VmRSS:");
    OpenChat chat;
    const qint64 peak = status_kib("VmHWM:");
    const qint64 resident = status_kib("VmRSS:");
    const qint64 held = trimmed_resident_kib() - before;

    // The breakdown: the view's document with its layouts, measured by what clearing it gives
    // back; the reply as it came; the rest is what the window keeps to tell a changed
    // conversation.
    const qint64 text_bytes = chat.history()->toPlainText().toUtf8().size();
    const qint64 with_document = trimmed_resident_kib();
    chat.history()->document()->clear();
    const qint64 document = with_document - trimmed_resident_kib();
    SERVER_PORT = full.port();
    const qint64 reply_bytes =
        fetch_conversation(server_endpoint(), tavi.username, tavi.password, brom.username, {})
            .response.size();

    std::printf("memory_empty_chat_peak_kib\t%lld\tKiB\n", empty_peak);
    std::printf("memory_100k_peak_kib\t%lld\tKiB\n", peak);
    std::printf("memory_100k_resident_kib\t%lld\tKiB\n", resident);
    std::printf("memory_100k_before_kib\t%lld\tKiB\n", before);
    std::printf("memory_100k_text_kib\t%lld\tKiB\n", text_bytes / 1024);
    std::printf("memory_100k_held_kib\t%lld\tKiB\n", held);
    std::printf("memory_100k_document_kib\t%lld\tKiB\n", document);
    std::printf("memory_100k_reply_kib\t%lld\tKiB\n", reply_bytes / 1024);
    std::printf("memory_100k_rest_kib\t%lld\tKiB\n", held - document - reply_bytes / 1024);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    SERVER_HOST = QStringLiteral("127.0.0.1");
    if (argc > 1 && qstrcmp(argv[1], "--unchanged-poll") == 0) {
        QApplication application(argc, argv);
        return measure_unchanged_poll();
    }
    if (argc > 1 && qstrcmp(argv[1], "--memory") == 0) {
        const ReplyServerProcess empty(0);
        const ReplyServerProcess full(100000);
        QApplication application(argc, argv);
        return measure_memory(empty, full);
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
