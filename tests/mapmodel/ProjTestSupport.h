// Shared helpers of the projection tests: a clean registry and remembered values per test, and
// creation of catalogue classes by name.
#pragma once

#include "Projctns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

inline constexpr double kKrasovskyA = 6378245;
inline constexpr double kKrasovskyB = 6356863.0188;

class ProjectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FinalizeProjctns();
        InitializeProjctns();
        RememberedProjectionValues() = TProjectionMemory{};
    }
    void TearDown() override { RememberedProjectionValues() = TProjectionMemory{}; }

    static std::unique_ptr<TWorldProjection> world(const char* name)
    {
        const TProjectionClassRef cls = FindProjectionClass(QLatin1String(name));
        if (!cls)
            return nullptr;
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w)
            return nullptr;
        p.release();
        return std::unique_ptr<TWorldProjection>(w);
    }

    static void setSphere(TWorldProjection& p, double r)
    {
        p.SphereRadius = r;
        p.EllipsoidA = r;
        p.EllipsoidB = r;
    }
    static void setKrasovsky(TWorldProjection& p)
    {
        p.EllipsoidA = kKrasovskyA;
        p.EllipsoidB = kKrasovskyB;
    }
};
