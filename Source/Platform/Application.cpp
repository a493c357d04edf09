// The exception boundary of the GUI thread.
#include "Application.h"

#include "CanvasWindows.h"
#include "Dialogs.h"

#include <QAbstractEventDispatcher>
#include <QLibraryInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QTranslator>

#include <memory>
#include <unordered_set>
#include <vector>

namespace Application {

QString ExceptionMessage(const std::exception_ptr& error)
{
    if (!error)
        return {};
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return {};
    } catch (const Exception& e) {
        text = e.Message();
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = ApplicationTexts::SUnknownException;
    }
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        text += QLatin1Char('.');
    return text;
}

void HandleException(const std::exception_ptr& error) noexcept
{
    try {
        const QString text = ExceptionMessage(error);
        if (text.isEmpty())
            return; // EAbort, or an exception without a text to show
        TMessageBoxRequest request;
        request.Type = mtError;
        request.Caption = ApplicationTitle();
        request.Text = text;
        request.Buttons = {mbOK};
        request.DefaultButton = mbOK;
        request.CancelButton = mbOK;
        ExecuteMessageBox(request);
    } catch (...) {
        // The boundary itself must never throw; a box that cannot be shown is dropped.
    }
}

void HandleException() noexcept { HandleException(std::current_exception()); }

void GuardedCall(const std::function<void()>& body) noexcept
{
    try {
        body();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

namespace {

// The live action clients (GUI thread only), in the order they were made.
struct TActionClients {
    std::vector<TActionClient*> order;
    std::unordered_set<TActionClient*> live;
    bool updating = false;
};

TActionClients& actionClients()
{
    static TActionClients clients;
    return clients;
}

} // namespace

void UpdateActions()
{
    TActionClients& clients = actionClients();
    if (clients.updating)
        return;
    clients.updating = true;
    const auto done = qScopeGuard([&] { clients.updating = false; });
    // A copy: an update may make or destroy clients; destroyed ones are no longer live.
    const std::vector<TActionClient*> order = clients.order;
    for (TActionClient* client : order)
        if (clients.live.contains(client) && client->WantsActionUpdate())
            GuardedCall([client] { client->UpdateAction(); });
}

bool InstallQtTranslations()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    static const QString name = QStringLiteral("QtRussianTranslations");
    if (app->findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly))
        return true;
    auto translator = std::make_unique<QTranslator>();
    translator->setObjectName(name);
    // The program speaks Russian whatever the user's locale: its own texts are Russian too.
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(translator.get());
    translator.release()->setParent(app);
    return true;
}

} // namespace Application

TActionClient::TActionClient()
{
    auto& clients = Application::actionClients();
    clients.order.push_back(this);
    clients.live.insert(this);
}

TActionClient::~TActionClient()
{
    auto& clients = Application::actionClients();
    clients.live.erase(this);
    std::erase(clients.order, this);
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    Application::InstallQtTranslations();
    SetWindowContexts(&BackingWindowContexts());
    // The loop is about to wait for events: the application is idle.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [] { Application::UpdateActions(); });
}

TApplication::~TApplication() = default;

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        Application::HandleException(std::current_exception());
        return false;
    }
}
