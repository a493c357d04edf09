// The shared image resources form.
#include "KelvoRes.h"

#include <memory>

namespace {

std::unique_ptr<TKelvoImageResources> g_resources; // the process-wide instance of the form

} // namespace

TKelvoImageResources::TKelvoImageResources(QWidget* owner) : QWidget(owner), imageList_(new TKelvoImageList(this))
{
    setObjectName(QStringLiteral("KelvoImageResources"));
    setWindowTitle(QStringLiteral("KelvoImageResources"));
    imageList_->setObjectName(QStringLiteral("ImageList"));
}

TKelvoImageResources::~TKelvoImageResources()
{
    // Matters when the form is deleted directly: giving up ownership keeps g_resources from
    // deleting it again. reset() clears the pointer before deleting, so the test fails on that
    // path.
    if (g_resources.get() == this)
        (void)g_resources.release();
}

TKelvoImageResources* ImageResourcesForm()
{
    // A call after ReleaseImageResources builds a new form; pointers taken earlier dangle.
    if (!g_resources)
        g_resources = std::make_unique<TKelvoImageResources>();
    return g_resources.get();
}

TKelvoImageList* SharedImageList() { return ImageResourcesForm()->ImageList(); }

void ReleaseImageResources() { g_resources.reset(); }
