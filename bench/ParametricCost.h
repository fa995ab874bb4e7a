#pragma once

// The parametric decoder's cost beside the linear decoder's, printed as a table:
// see ParametricCost.cpp. Single-threaded.
namespace ParametricCost
{
// Times and prints; returns false when a case did not run in real time.
bool run();
} // namespace ParametricCost
