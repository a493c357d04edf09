// A map window with a data browser beside it: a vector view of a composition with one figure
// layer (a lake with an island), a toolbar whose buttons switch the view's editing modes and
// follow them by themselves, and the records of a table in a browser grid.
// "mapwindow --check" draws the window once, checks a few pixels and the rows and quits (what CI
// runs); "mapwindow --projected" shows the lake in a conformal conic projection.
#include "Application.h"
#include "DatabaseUnits.h"
#include "DbBrowser.h"
#include "DocTBars.h"
#include "MapViewUnits.h"
#include "PrjConic.h"
#include "Shapes.h"
#include "SqlDb.h"
#include "UnitSteps.h"
#include "VectorContainers.h"
#include "VectorLayers.h"

#include <QMainWindow>
#include <QSplitter>
#include <QToolBar>

// Layers other than folders are drawn as stored unless they say they can be projected: a layer
// whose figures are in degrees says so, and then follows the projection of its page.
class TLakeLayer : public TFigureVectorLayer {
public:
    using TFigureVectorLayer::TFigureVectorLayer;
    bool CanBeProjected() const override { return true; }
};

int main(int argc, char** argv)
{
    TApplication app(argc, argv); // the exception boundary and idle action updates
    const QStringList args = app.arguments();
    // Each library starts its own units and those below it; a program with the map view and the
    // data browser starts both (in either order).
    TUnitSteps units;
    RegisterMapViewUnits(units);
    RegisterDatabaseUnits(units);
    units.InitializeUnits();
    int result = 0;
    {
        TVectorComposition map;
        map.SetUndoListOwned(std::make_unique<TUndoList>());
        TCompositionPage& page = *map.GetActivePage();
        auto* layer = new TLakeLayer(&page, &page.RootFolder()); // the page owns it
        auto lake = std::make_unique<TShapePolygon>(layer->FigureOwner());
        lake->SetParts({{{30, 50}, {30, 60}, {50, 60}, {50, 50}}, {{38, 53}, {38, 57}, {42, 57}, {42, 53}}});
        layer->AddFigure(std::move(lake));
        if (args.contains(QStringLiteral("--projected"))) {
            TLambertConformalConicProjection projection;
            page.RootFolder().SetProjection(&projection); // the folder keeps a copy
        }

        // The table the browser shows: an SQLite database in memory.
        TSqlConnection connection;
        connection.DatabaseName = QStringLiteral(":memory:");
        connection.Open();
        connection.Execute(QStringLiteral("CREATE TABLE lakes (id INTEGER PRIMARY KEY, name VARCHAR(30), area REAL)"));
        connection.Execute(QStringLiteral("INSERT INTO lakes (name, area) VALUES ('Онего', 9720), ('Ильмень', 982)"));
        TSqlDataSet lakes;
        lakes.SetConnection(&connection);
        lakes.TableName = QStringLiteral("lakes");
        lakes.Open();
        TDataSource source;
        source.SetDataSet(&lakes);

        QMainWindow window;
        auto* split = new QSplitter;
        window.setCentralWidget(split);
        auto* view = new TVectorContainer;
        split->addWidget(view);
        auto* browser = new TBrowser;
        split->addWidget(browser);
        browser->SetDataSource(&source);
        browser->Rebuild(); // builds the grid's columns and rows from the data set
        view->SetComposition(&map);
        view->SetCurrentLayer(layer);
        QToolBar* modes = window.addToolBar(QStringLiteral("Режимы"));
        for (const TContainerModeHandlerClass* mode :
             {TVectorContainer::EditModeClass, TVectorContainer::EditPointsModeClass}) {
            TContainerModeHandler* handler = view->AddModeHandler(*mode, 0);
            auto* action = new TAction(&window);
            action->setText(handler->GetModeCaption());
            action->setCheckable(true);
            // Runs whenever the application is idle: the button follows the view's mode.
            action->OnUpdate = [handler](TAction& a) {
                a.setEnabled(handler->GetModeEnabled());
                a.setChecked(handler->IsModeCurrent());
            };
            QObject::connect(action, &QAction::triggered, view, [view, mode] { view->SetMode(mode, 0, -1, -1); });
            modes->addAction(action);
        }
        window.resize(720, 360);
        split->setSizes({400, 320});
        window.show();
        view->ShowFullExtent(0);

        if (args.contains(QStringLiteral("--check"))) {
            Refresher().RunUntilDone();
            const QImage frame = view->RenderFrame();
            const QPoint water = frame.rect().center() + QPoint(frame.width() / 4, 0);
            // The island is a hole in the lake: it shows the view's background, the lake does not.
            const bool island = frame.pixel(frame.rect().center()) != frame.pixel(water);
            // The browser shows the table's two records in its grid, the first lake by its name.
            const TBrowserGrid* grid = browser->Grid();
            const bool rows = grid && grid->isVisible() && grid->Model()->rowCount() == 2 && grid->ColumnCount() == 3
                              && grid->CellContent(0, 1).Text == QStringLiteral("Онего");
            result = island && rows ? 0 : 1;
        } else {
            result = app.exec();
        }
        view->SetComposition(nullptr); // before the composition goes
        browser->SetDataSource(nullptr);
    }
    units.FinalizeUnits();
    return result;
}
