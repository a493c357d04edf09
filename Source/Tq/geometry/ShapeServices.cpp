// The registration of the map model's shape services.
#include "ShapeServices.h"

namespace {

IShapeServices*& Current()
{
    static IShapeServices* Services = nullptr;
    return Services;
}

} // namespace

void SetShapeServices(IShapeServices* Services) { Current() = Services; }

IShapeServices* ShapeServices() { return Current(); }
