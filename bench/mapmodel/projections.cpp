// Forward transforms of 10^6 points and inverse transforms of 10^5 points through four
// representative classes (Gauss-Krüger, Mercator, Lambert conic, stereographic azimuthal), side by
// side with PROJ's proj_trans_array for the same definition; the ratios are printed at the end.
#include "RatioReporter.h"

#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"
#include "Projctns.h"

#include <proj.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kForward = 1000000;
constexpr std::size_t kInverse = 100000;

struct Subject {
    const char* name;
    std::string proj;
    std::unique_ptr<TWorldProjection> (*make)();
    double lonMin, lonMax, latMin, latMax;
};

template <class T>
std::unique_ptr<TWorldProjection> make(double cm, double sp, double poleLat)
{
    auto p = std::make_unique<T>();
    p->EllipsoidA = 6378245;
    p->EllipsoidB = 6356863.0188;
    p->SphereRadius = 6371000;
    p->CentralMeridian = cm;
    p->StandardParallel = sp;
    p->PoleLatitude = poleLat;
    p->PoleLongitude = cm;
    p->Rotation = 0;
    p->OffsetX = p->OffsetY = 0;
    return p;
}

const Subject kSubjects[] = {
    {"GaussKruger", "+proj=tmerc +lon_0=39 +a=6378245 +b=6356863.0188",
     [] { return make<TGaussKrugerProjection>(39, 45, 0); }, 36, 42, 40, 70},
    {"Mercator", "+proj=merc +lat_ts=45 +a=6378245 +b=6356863.0188",
     [] { return make<TConformalCylinderProjection>(0, 45, 0); }, -180, 180, -80, 80},
    {"Lambert", "+proj=lcc +lat_1=50 +lat_0=50 +lon_0=39 +a=6378245 +b=6356863.0188",
     [] { return make<TLambertConformalConicProjection>(39, 50, 0); }, -20, 100, 20, 80},
    {"Stereographic", "+proj=stere +lat_0=60 +lon_0=39 +R=6371000",
     [] { return make<TStereographicAzimuthalProjection>(39, 45, 60); }, 0, 80, 30, 89},
};

std::vector<TModelPoint> samples(const Subject& s, std::size_t n)
{
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> lon(s.lonMin, s.lonMax), lat(s.latMin, s.latMax);
    std::vector<TModelPoint> pts(n);
    for (auto& p : pts)
        p = {lon(rng), lat(rng)};
    return pts;
}

void ourForward(benchmark::State& state, const Subject* s)
{
    const auto p = s->make();
    const auto src = samples(*s, kForward);
    std::vector<TModelPoint> dst(src.size());
    for (auto _ : state) {
        p->Forward(src, dst);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * src.size());
}

void ourInverse(benchmark::State& state, const Subject* s)
{
    const auto p = s->make();
    auto flat = samples(*s, kInverse);
    p->Forward(flat, flat);
    std::vector<TModelPoint> dst(flat.size());
    for (auto _ : state) {
        p->Inverse(flat, dst);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * flat.size());
}

void projTrans(benchmark::State& state, const Subject* s, PJ_DIRECTION dir)
{
    PJ_CONTEXT* ctx = proj_context_create();
    PJ* pj = proj_create(ctx, s->proj.c_str());
    const std::size_t n = dir == PJ_FWD ? kForward : kInverse;
    const auto src = samples(*s, n);
    std::vector<PJ_COORD> input(n);
    for (std::size_t i = 0; i < n; ++i)
        input[i] = proj_coord(proj_torad(src[i].X), proj_torad(src[i].Y), 0, 0);
    if (dir == PJ_INV)
        proj_trans_array(pj, PJ_FWD, input.size(), input.data());
    std::vector<PJ_COORD> work(n);
    for (auto _ : state) {
        work = input;
        proj_trans_array(pj, dir, work.size(), work.data());
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    proj_destroy(pj);
    proj_context_destroy(ctx);
}

} // namespace

int main(int argc, char** argv)
{
    for (const Subject& s : kSubjects) {
        benchmark::RegisterBenchmark((std::string("Forward/") + s.name + "/ours").c_str(), ourForward, &s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Forward/") + s.name + "/proj").c_str(), projTrans, &s, PJ_FWD)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Inverse/") + s.name + "/ours").c_str(), ourInverse, &s)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Inverse/") + s.name + "/proj").c_str(), projTrans, &s, PJ_INV)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Subject& s : kSubjects) {
        for (const char* dir : {"Forward/", "Inverse/"}) {
            const std::string base = std::string(dir) + s.name;
            reporter.ratio(base + "/ours", base + "/proj");
        }
    }
    return 0;
}
