// Generates the two embedded head meshes as OBJ text:
//   sferavox-headmesh <folder>          writes Head.obj and HeadOrvanta.obj there
//   sferavox-headmesh --check <folder>  compares them with the files in <folder>
//
// Each head is a stack of rings around a vertical axis, from a pole at the crown
// down to an open cut across the neck, shaped by a radius function of direction
// (skull, jaw, neck) plus bumps for the face. The ears are separate sheets made
// of rings around their centre. The vertex counts of the rings are chosen so the
// meshes have exactly the vertex and triangle counts the head view expects.
#include "engine/Ambisonics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr double pi = Ambisonics::pi;

struct Vec3
{
    double x = 0, y = 0, z = 0;

    Vec3 operator+(Vec3 o) const { return { x + o.x, y + o.y, z + o.z }; }
    Vec3 operator-(Vec3 o) const { return { x - o.x, y - o.y, z - o.z }; }
    Vec3 operator*(double s) const { return { x * s, y * s, z * s }; }
    double dot(Vec3 o) const { return x * o.x + y * o.y + z * o.z; }
    Vec3 cross(Vec3 o) const { return { y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x }; }
    double length() const { return std::sqrt(dot(*this)); }
    Vec3 normalised() const
    {
        auto l = length();
        return l > 0 ? *this * (1.0 / l) : Vec3{};
    }
};

double smoothstep(double edge0, double edge1, double v)
{
    auto t = std::clamp((v - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

double gauss(double x, double y, double cx, double cy, double sx, double sy)
{
    auto a = (x - cx) / sx, b = (y - cy) / sy;
    return std::exp(-0.5 * (a * a + b * b));
}

double softMax(double a, double b, double k)
{
    auto m = std::max(a, b);
    return m + k * std::log(std::exp((a - m) / k) + std::exp((b - m) / k));
}

//==============================================================================
// The head around the origin: x to the head's left (viewer's right when facing
// it), y up, z forward (the face looks along +z). Units as in the editor's view.
constexpr double crownY = 0.37, neckCutY = -0.38;

Vec3 direction(double theta, double phi)
{
    return { std::sin(theta) * std::sin(phi), std::cos(theta), std::sin(theta) * std::cos(phi) };
}

// Skull and jaw: a rounded ellipsoid whose semi-axes depend on the octant, narrowing
// toward the jaw.
double skullRadius(Vec3 u)
{
    auto lowerFront = smoothstep(0.0, -0.75, u.y) * smoothstep(-0.2, 0.6, u.z);
    auto ax = 0.222 - 0.07 * lowerFront;
    auto ay = u.y >= 0 ? crownY : 0.245 + 0.06 * u.z;
    auto az = u.z >= 0 ? 0.262 : 0.29;
    // Fuller toward the crown than an ellipsoid.
    auto p = 2.0 + 0.6 * smoothstep(0.0, 0.5, u.y);
    auto q = std::pow(std::abs(u.x / ax), p) + std::pow(std::abs(u.y / ay), p) + std::pow(std::abs(u.z / az), p);
    return 1.0 / std::pow(q, 1.0 / p);
}

// The neck: an upright elliptic cylinder a little behind the centre.
double neckRadius(Vec3 u)
{
    constexpr double rx = 0.148, rz = 0.158, zc = -0.035;
    auto a = (u.x / rx) * (u.x / rx) + (u.z / rz) * (u.z / rz);
    auto b = -2 * u.z * zc / (rz * rz);
    auto c = (zc / rz) * (zc / rz) - 1;

    if (a < 1e-12)
        return 1e3;

    return (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);
}

// Relief of the face, as a distance along the direction, from the point of the
// plain head under it.
double faceRelief(Vec3 p)
{
    auto front = smoothstep(0.08, 0.19, p.z);

    if (front <= 0)
        return 0;

    auto x = p.x, ax = std::abs(p.x), y = p.y;
    double d = 0;

    d -= 0.028 * gauss(ax, y, 0.085, 0.035, 0.034, 0.022);  // eye sockets
    d += 0.015 * gauss(ax, y, 0.085, 0.03, 0.02, 0.013);    // eyeballs
    d += 0.013 * gauss(ax, y, 0.08, 0.085, 0.05, 0.016);    // brow ridge
    d += 0.014 * gauss(ax, y, 0.125, -0.025, 0.035, 0.035); // cheekbones

    // Nose: rising from the bridge to the tip, falling back sharply under it.
    auto profile = y > -0.078 ? 0.078 * std::pow(smoothstep(0.075, -0.078, y), 1.3) : 0.078 * std::exp(-std::pow((y + 0.078) / 0.02, 2));
    auto noseWidth = 0.015 + 0.015 * smoothstep(0.05, -0.07, y);
    d += profile * std::exp(-0.5 * (x / noseWidth) * (x / noseWidth));
    d += 0.02 * gauss(ax, y, 0.028, -0.078, 0.013, 0.013); // nostril wings

    d += 0.022 * gauss(x, y, 0, -0.135, 0.045, 0.015); // upper lip
    d += 0.02 * gauss(x, y, 0, -0.172, 0.04, 0.014);   // lower lip
    d -= 0.01 * gauss(x, y, 0, -0.154, 0.05, 0.006);   // mouth
    d += 0.03 * gauss(x, y, 0, -0.238, 0.05, 0.028);   // chin
    return d * front;
}

double headRadius(Vec3 u)
{
    auto r = skullRadius(u);

    if (u.y < 0)
        r = softMax(r, neckRadius(u), 0.012);

    return r + faceRelief(u * r);
}

Vec3 headPointAt(double theta, double phi)
{
    auto u = direction(theta, phi);
    return u * headRadius(u);
}

// The polar angle at which the surface meets the neck cut.
double neckCutTheta(double phi)
{
    double lo = pi / 2, hi = pi - 1e-3;

    for (int i = 0; i < 60; ++i)
    {
        auto mid = 0.5 * (lo + hi);
        (headPointAt(mid, phi).y > neckCutY ? lo : hi) = mid;
    }

    return 0.5 * (lo + hi);
}

// s runs from 0 at the crown to 1 at the neck cut.
Vec3 headPoint(double s, double phi)
{
    return headPointAt(s * neckCutTheta(phi), phi);
}

//==============================================================================
struct Mesh
{
    std::vector<Vec3> points;
    std::vector<std::array<int, 3>> triangles;
    std::vector<std::array<int, 3>> backFaces; // listed after the others, ignored for normals
};

void addTriangle(Mesh& mesh, int a, int b, int c, bool flip)
{
    mesh.triangles.push_back(flip ? std::array<int, 3>{ a, c, b } : std::array<int, 3>{ a, b, c });
}

// Joins two rings (first indices, counts, angle offsets in steps) with
// countA + countB triangles.
void joinRings(Mesh& mesh, int firstA, int countA, double offsetA, int firstB, int countB, double offsetB, bool flip)
{
    int i = 0, k = 0;

    while (i < countA || k < countB)
    {
        auto nextA = (i + 1 + offsetA) / countA;
        auto nextB = (k + 1 + offsetB) / countB;

        if (k >= countB || (i < countA && nextA < nextB))
        {
            addTriangle(mesh, firstA + i % countA, firstB + k % countB, firstA + (i + 1) % countA, flip);
            ++i;
        }
        else
        {
            addTriangle(mesh, firstA + i % countA, firstB + k % countB, firstB + (k + 1) % countB, flip);
            ++k;
        }
    }
}

// Splits total into whole counts proportional to weights (largest remainders).
std::vector<int> apportion(const std::vector<double>& weights, int total, int minimum)
{
    double sum = 0;

    for (auto w : weights)
        sum += w;

    auto spare = total - minimum * (int) weights.size();
    std::vector<int> counts;
    std::vector<std::pair<double, size_t>> remainders;
    int used = 0;

    for (size_t i = 0; i < weights.size(); ++i)
    {
        auto exact = weights[i] / sum * spare;
        counts.push_back(minimum + (int) exact);
        used += (int) exact;
        remainders.push_back({ exact - std::floor(exact), i });
    }

    std::sort(remainders.begin(), remainders.end(),
              [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });

    for (int i = 0; i < spare - used; ++i)
        ++counts[remainders[(size_t) i].second];

    return counts;
}

// The head surface: a pole and numVertices - 1 vertices on rings, the last ring
// (the neck cut) having neckCount vertices.
void addHead(Mesh& mesh, int numVertices, int neckCount)
{
    // Ring positions evenly spaced along the meridians (averaged over directions).
    constexpr int fine = 2000;
    std::vector<double> arc(fine + 1, 0.0);

    for (int m = 0; m < 16; ++m)
    {
        auto phi = 2 * pi * (m + 0.5) / 16;
        auto previous = headPoint(0, phi);

        for (int i = 1; i <= fine; ++i)
        {
            auto p = headPoint((double) i / fine, phi);
            arc[(size_t) i] += (p - previous).length() / 16;
            previous = p;
        }
    }

    for (int i = 1; i <= fine; ++i)
        arc[(size_t) i] += arc[(size_t) i - 1];

    auto meridian = arc[fine];
    auto spacing = std::sqrt(1.1 / numVertices); // about the head's area per vertex
    auto numRings = (int) std::lround(meridian / spacing);

    std::vector<double> ringS;

    for (int r = 1; r <= numRings; ++r)
    {
        auto target = meridian * r / numRings;
        auto i = (size_t) (std::lower_bound(arc.begin(), arc.end(), target) - arc.begin());
        i = std::clamp(i, (size_t) 1, (size_t) fine);
        auto t = (target - arc[i - 1]) / std::max(1e-12, arc[i] - arc[i - 1]);
        ringS.push_back((i - 1 + t) / fine);
    }

    std::vector<double> perimeters;

    for (int r = 0; r + 1 < numRings; ++r)
    {
        double perimeter = 0;
        auto previous = headPoint(ringS[(size_t) r], 0);

        for (int j = 1; j <= 256; ++j)
        {
            auto p = headPoint(ringS[(size_t) r], 2 * pi * j / 256);
            perimeter += (p - previous).length();
            previous = p;
        }

        perimeters.push_back(perimeter);
    }

    auto counts = apportion(perimeters, numVertices - 1 - neckCount, 6);
    counts.push_back(neckCount);

    auto pole = (int) mesh.points.size();
    mesh.points.push_back(headPoint(0, 0));

    std::vector<int> firsts;
    std::vector<double> offsets;

    for (int r = 0; r < numRings; ++r)
    {
        auto n = counts[(size_t) r];
        auto offset = (r % 2 == 0) ? 0.5 : 0.0;
        firsts.push_back((int) mesh.points.size());
        offsets.push_back(offset);

        for (int j = 0; j < n; ++j)
            mesh.points.push_back(headPoint(ringS[(size_t) r], 2 * pi * (j + offset) / n));
    }

    for (int j = 0; j < counts[0]; ++j)
        addTriangle(mesh, pole, firsts[0] + j, firsts[0] + (j + 1) % counts[0], false);

    for (int r = 0; r + 1 < numRings; ++r)
        joinRings(mesh, firsts[(size_t) r], counts[(size_t) r], offsets[(size_t) r], firsts[(size_t) r + 1], counts[(size_t) r + 1],
                  offsets[(size_t) r + 1], false);
}

// An ear: a sheet of rings around its centre (ringCounts from the inside out),
// standing out from the side of the head and flaring toward the back.
// side is +1 for the head's left (+x), -1 for its right.
void addEar(Mesh& mesh, const std::vector<int>& ringCounts, int side, bool twoSided)
{
    const double centreY = -0.005, centreZ = -0.03;
    auto towardSide = Vec3{ (double) side, centreY, centreZ }.normalised();
    auto headSide = towardSide * headRadius(towardSide);

    const Vec3 out{ (double) side, 0, 0 }, up{ 0, 1, 0 }, back{ 0, 0, -1 };
    const Vec3 centre{ headSide.x + side * 0.004, centreY, centreZ };
    constexpr double halfWidth = 0.055, halfHeight = 0.1;

    auto earPoint = [&](double t, double angle)
    {
        auto v = std::sin(angle);
        auto width = halfWidth * (1 + 0.22 * v); // the lobe is narrower than the top
        auto b = t * width * std::cos(angle) - 0.006 * t * t * v * v;
        auto h = t * halfHeight * v;

        auto lift = 0.3 * (b + halfWidth) + 0.002;                                // stands out toward the back
        lift += 0.008 * smoothstep(0.72, 0.97, t);                                // helix rim
        lift -= 0.016 * gauss(b, h, 0.004, -0.012, 0.022, 0.028) * (1 - t);       // concha
        lift += 0.005 * gauss(t, 0, 0.62, 0, 0.08, 1) * smoothstep(-0.3, 0.5, v); // antihelix
        return centre + back * b + up * h + out * lift;
    };

    auto first = (int) mesh.triangles.size();
    auto centreIndex = (int) mesh.points.size();
    mesh.points.push_back(earPoint(0, 0));

    // back x up points out for the left ear only.
    auto flip = side < 0;
    std::vector<int> firsts;
    auto numRings = (int) ringCounts.size();

    for (int r = 0; r < numRings; ++r)
    {
        auto n = ringCounts[(size_t) r];
        auto t = (r + 1.0) / numRings;
        firsts.push_back((int) mesh.points.size());

        for (int j = 0; j < n; ++j)
            mesh.points.push_back(earPoint(t, 2 * pi * j / n));
    }

    for (int j = 0; j < ringCounts[0]; ++j)
        addTriangle(mesh, centreIndex, firsts[0] + j, firsts[0] + (j + 1) % ringCounts[0], flip);

    for (int r = 0; r + 1 < numRings; ++r)
        joinRings(mesh, firsts[(size_t) r], ringCounts[(size_t) r], 0, firsts[(size_t) r + 1], ringCounts[(size_t) r + 1], 0, flip);

    if (twoSided)
        for (auto i = (size_t) first; i < mesh.triangles.size(); ++i)
        {
            auto& t = mesh.triangles[i];
            mesh.backFaces.push_back({ t[0], t[2], t[1] });
        }
}

std::vector<Vec3> vertexNormals(const Mesh& mesh)
{
    std::vector<Vec3> normals(mesh.points.size());

    for (auto& t : mesh.triangles)
    {
        auto n = (mesh.points[(size_t) t[1]] - mesh.points[(size_t) t[0]]).cross(mesh.points[(size_t) t[2]] - mesh.points[(size_t) t[0]]);

        for (auto i : t)
            normals[(size_t) i] = normals[(size_t) i] + n;
    }

    for (auto& n : normals)
        n = n.normalised();

    return normals;
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.6f", std::abs(v) < 5e-7 ? 0.0 : v);
    return text;
}

struct MeshForm
{
    const char* fileName;
    const char* title;
    int vertices, triangles, neckCount;
    std::vector<int> earRings;
    bool twoSidedEars, greyColumns, groupLine, trailingSpace;
};

std::string makeObj(const MeshForm& form)
{
    Mesh mesh;
    int earVertices = 1;

    for (auto n : form.earRings)
        earVertices += n;

    addHead(mesh, form.vertices - 2 * earVertices, form.neckCount);
    addEar(mesh, form.earRings, 1, form.twoSidedEars);
    addEar(mesh, form.earRings, -1, form.twoSidedEars);

    auto normals = vertexNormals(mesh);
    auto numTriangles = mesh.triangles.size() + mesh.backFaces.size();

    if ((int) mesh.points.size() != form.vertices || (int) numTriangles != form.triangles)
    {
        std::cerr << form.fileName << ": made " << mesh.points.size() << " vertices and " << numTriangles << " triangles instead of "
                  << form.vertices << " and " << form.triangles << "\n";
        std::exit(1);
    }

    std::ostringstream obj;
    obj << "# " << form.title << "\n";
    obj << "# " << mesh.points.size() << " vertices, " << numTriangles << " triangles\n";

    for (auto& p : mesh.points)
    {
        obj << "v " << number(p.x) << " " << number(p.y) << " " << number(p.z);

        if (form.greyColumns)
            obj << " 0.752941 0.752941 0.752941";

        obj << "\n";
    }

    for (auto& n : normals)
        obj << "vn " << number(n.x) << " " << number(n.y) << " " << number(n.z) << "\n";

    if (form.groupLine)
        obj << "g mmGroup0\n";

    auto writeFaces = [&](const std::vector<std::array<int, 3>>& triangles)
    {
        for (auto& t : triangles)
        {
            obj << "f";

            for (auto i : t)
                obj << " " << i + 1 << "//" << i + 1;

            obj << (form.trailingSpace ? " \n" : "\n");
        }
    };

    writeFaces(mesh.triangles);
    writeFaces(mesh.backFaces);
    return obj.str();
}

const std::vector<MeshForm>& meshForms()
{
    static const std::vector<MeshForm> forms{
        { "Head.obj", "Sferavox HD listener head", 2486, 4786, 80, { 12, 25, 38, 50 }, false, true, false, false },
        { "HeadOrvanta.obj",
          "Sferavox HD Orvanta dummy head (two-sided pinnae)",
          19823,
          39824,
          128,
          { 12, 24, 42, 60 },
          true,
          false,
          true,
          true },
    };
    return forms;
}
} // namespace

int main(int argc, char** argv)
{
    auto check = argc == 3 && std::string(argv[1]) == "--check";

    if (argc != 2 && ! check)
    {
        std::cerr << "usage: " << argv[0] << " [--check] <folder>\n";
        return 2;
    }

    std::string folder = argv[argc - 1];
    int failures = 0;

    for (auto& form : meshForms())
    {
        auto text = makeObj(form);
        auto path = folder + "/" + form.fileName;

        if (check)
        {
            std::ifstream in(path, std::ios::binary);
            std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

            if (committed != text)
            {
                std::cerr << path << " differs from the generated mesh\n";
                ++failures;
            }
        }
        else
        {
            std::ofstream out(path, std::ios::binary);
            out << text;

            if (! out)
            {
                std::cerr << "cannot write " << path << "\n";
                ++failures;
            }
        }
    }

    return failures == 0 ? 0 : 1;
}
