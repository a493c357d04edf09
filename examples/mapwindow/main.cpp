// A map window: a vector view of a composition with one figure layer (a lake with an island),
// and a toolbar whose buttons switch the view's editing modes and follow them by themselves.
// "mapwindow --check" draws the window once, checks a few pixels and quits (what CI runs).
#include "Application.h"
#include "DocTBars.h"
#include "MapViewUnits.h"
#include "Shapes.h"
#include "VectorContainers.h"
#include "VectorLayers.h"

#include <QMainWindow>
#include <QToolBar>

int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    TUnitSteps units;
    RegisterMapViewUnits(units);
    units.InitializeUnits();
    int result = 0;
    {
        TVectorComposition map;
        map.SetUndoListOwned(std::make_unique<TUndoList>());
        TCompositionPage& page = *map.GetActivePage();
        auto* layer = new TFigureVectorLayer(&page, &page.RootFolder()); // the page owns it
        auto lake = std::make_unique<TShapePolygon>(layer->FigureOwner());
        lake->SetParts({{{0, 0}, {0, 100}, {100, 100}, {100, 0}}, {{40, 40}, {40, 60}, {60, 60}, {60, 40}}});
        layer->AddFigure(std::move(lake));

        QMainWindow window;
        auto* view = new TVectorContainer;
        window.setCentralWidget(view);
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
        window.resize(480, 360);
        window.show();
        view->ShowFullExtent(0);

        if (argc > 1 && QByteArray(argv[1]) == "--check") {
            Refresher().RunUntilDone();
            const QImage frame = view->RenderFrame();
            const QPoint water = frame.rect().center() + QPoint(frame.width() / 4, 0);
            // The island is a hole in the lake: it shows the view's background, the lake does not.
            result = frame.pixel(frame.rect().center()) != frame.pixel(water) ? 0 : 1;
        } else {
            result = app.exec();
        }
        view->SetComposition(nullptr);
    }
    units.FinalizeUnits();
    return result;
}
