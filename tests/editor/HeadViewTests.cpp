/*
 * Checks the head view's arithmetic and mouse handling without drawing a frame. The matrices are
 * compared with double-precision references and with the sound field rotator, so that the picture
 * and the sound turn together. The mouse tests call the view's handlers directly with made-up
 * events and read the outcome from the processor's parameters, its orientation flag and a log of
 * listener calls. Set-up values also reach that log, so it has to be cleared between preparing a
 * case and acting on the view.
 */
#include "editor/HeadView.h"
#include "engine/SoundFieldRotator.h"
#include "processor/SferavoxProcessor.h"
#include "tests/support/ProcessorTestAccess.h"

#include <juce_opengl/juce_opengl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using HeadViewDrawing::HeadView;

namespace
{
using Matrix = std::array<std::array<double, 3>, 3>;

// The product applies b first and then a to a column vector, so a chain of turns reads from right
// to left.
Matrix multiply(const Matrix& a, const Matrix& b)
{
    // The braces zero all elements, which the summing below relies on.
    Matrix m{};

    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                m[(size_t) r][(size_t) c] += a[(size_t) r][(size_t) k] * b[(size_t) k][(size_t) c];

    return m;
}

// Right-handed rotations about the axes, in double precision.
Matrix aboutX(double a)
{
    return { { { 1, 0, 0 }, { 0, std::cos(a), -std::sin(a) }, { 0, std::sin(a), std::cos(a) } } };
}

// A quarter turn takes +z to +x: the third column becomes (1, 0, 0).
Matrix aboutY(double a)
{
    return { { { std::cos(a), 0, std::sin(a) }, { 0, 1, 0 }, { -std::sin(a), 0, std::cos(a) } } };
}

Matrix aboutZ(double a)
{
    return { { { std::cos(a), -std::sin(a), 0 }, { std::sin(a), std::cos(a), 0 }, { 0, 0, 1 } } };
}

// Column-major as GL takes it: element (row, column) is mat[column * 4 + row].
float at(const juce::Matrix3D<float>& m, int row, int column)
{
    return m.mat[column * 4 + row];
}

// Builds an event without modifier keys. The down position stays that of the press, so a handler
// can measure the whole drag from it, and the event counts as dragged as soon as the two positions
// differ.
juce::MouseEvent mouseEvent(juce::Component& component, juce::Point<float> position, juce::Point<float> downPosition, int clicks)
{
    auto now = juce::Time::getCurrentTime();
    return { juce::Desktop::getInstance().getMainMouseSource(),
             position,
             {},
             juce::MouseInputSource::defaultPressure,
             juce::MouseInputSource::defaultOrientation,
             juce::MouseInputSource::defaultRotation,
             juce::MouseInputSource::defaultTiltX,
             juce::MouseInputSource::defaultTiltY,
             &component,
             &component,
             now,
             downPosition,
             now,
             clicks,
             position != downPosition };
}

// Records what reaches the processor's listeners (the host sees the same).
struct ParameterLog : juce::AudioProcessorListener
{
    struct Entry
    {
        char kind; // 'v' value, 'b' gesture begin, 'e' gesture end
        int index;
        float value;
    };

    // In order of arrival, which lets the tests check that a gesture encloses its value changes.
    // Gesture entries carry 0 as their value.
    std::vector<Entry> entries;

    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override
    {
        entries.push_back({ 'v', index, value });
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override { entries.push_back({ 'b', index, 0 }); }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override { entries.push_back({ 'e', index, 0 }); }
};

} // namespace

//==============================================================================
TEST(HeadViewMatrices, CentreAndQuarterTurnOfYaw)
{
    auto centre = HeadView::getViewMatrix(0.0f, 0.0f, 0.0f);
    // The identity with -10 in mat[14]: the head is unturned and ten units in front of the camera.
    const float expected[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -10, 1 };

    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(centre.mat[i], expected[i]) << i;

    auto quarter = HeadView::getViewMatrix(0.25f, 0.0f, 0.0f);
    // Column 0 becomes (0, 0, -1) and column 2 becomes (1, 0, 0), so the face, which pointed at
    // the viewer along +z, now points to the right of the picture.
    EXPECT_NEAR(quarter.mat[0], 0.0f, 1e-6f);
    EXPECT_NEAR(quarter.mat[2], -1.0f, 1e-6f);
    EXPECT_NEAR(quarter.mat[8], 1.0f, 1e-6f);
    EXPECT_NEAR(quarter.mat[10], 0.0f, 1e-6f);
    // The turn leaves the translation alone, so the head turns on the spot and does not swing
    // around the camera.
    EXPECT_EQ(quarter.mat[14], -10.0f);
}

TEST(HeadViewMatrices, ViewTurnsByRollThenPitchThenYaw)
{
    // Yaw, pitch and roll in whole turns, so 0.25 is 90 degrees. The mixed rows expose a wrong
    // order of turns, while the last two pin the signs of pitch and roll separately.
    const float angles[][3] = {
        { 0.1f, -0.2f, 0.3f }, { -0.45f, 0.05f, 0.2f }, { 0.3f, 0.4f, -0.1f }, { 0.0f, 0.25f, 0.0f }, { 0.0f, 0.0f, 0.25f }
    };

    for (auto& a : angles)
    {
        SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
        auto twoPi = 2.0 * juce::MathConstants<double>::pi;
        // Roll acts first and yaw last. Pitch and roll enter with a minus sign because the view
        // turns them against the right-handed sense.
        auto reference = multiply(aboutY(twoPi * a[0]), multiply(aboutX(-twoPi * a[1]), aboutZ(-twoPi * a[2])));
        auto view = HeadView::getViewMatrix(a[0], a[1], a[2]);

        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(at(view, r, c), reference[(size_t) r][(size_t) c], 2e-6) << r << c;

        EXPECT_EQ(at(view, 0, 3), 0.0f);
        EXPECT_EQ(at(view, 1, 3), 0.0f);
        EXPECT_EQ(at(view, 2, 3), -10.0f);
        EXPECT_EQ(at(view, 3, 0), 0.0f);
        EXPECT_EQ(at(view, 3, 3), 1.0f);
    }
}

// Where a source is heard relative to the head must be where it lies relative to
// the drawn head. The heard direction is the rotator's first-order block applied
// to the source (ACN order y, z, x); the drawn head's front, left and up are the
// view's images of GL +z, +x and +y, and a world direction (x, y, z) is GL (y, z, x).
TEST(HeadViewMatrices, HeadMovesAsTheSoundIsHeard)
{
    struct Case
    {
        float yaw, pitch, roll; // parameter values
    };

    const Case cases[] = { { 0.75f, 0.5f, 0.5f },  { 0.25f, 0.5f, 0.5f }, { 0.5f, 0.75f, 0.5f }, { 0.5f, 0.25f, 0.5f },
                           { 0.5f, 0.5f, 0.75f },  { 0.5f, 0.5f, 0.25f }, { 0.6f, 0.55f, 0.5f }, { 0.5f, 0.4f, 0.58f },
                           { 0.3f, 0.62f, 0.41f }, { 0.9f, 0.2f, 0.7f } };

    // The three axes and one oblique direction, which is also of length 1: 0.36 + 0.2304 + 0.4096.
    const double sources[][3] = { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 }, { 0.6, -0.48, 0.64 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch << " " << c.roll);
        SoundFieldRotator rotator;
        // Yaw goes to the rotator with the opposite sign to the one the view gets below, while
        // pitch and roll keep theirs.
        rotator.setYaw(0.5f - c.yaw);
        rotator.setPitch(c.pitch - 0.5f);
        rotator.setRoll(c.roll - 0.5f);
        const float* block = rotator.getTargetBlock(1);

        auto view = HeadView::getViewMatrix(c.yaw - 0.5f, c.pitch - 0.5f, c.roll - 0.5f);
        const auto headAxis = [&](int glColumn) {
            return std::array<double, 3>{ at(view, 0, glColumn), at(view, 1, glColumn), at(view, 2, glColumn) };
        };
        // The head faces the viewer, so its left side is at +x, the right of the picture. Only the
        // rotation columns are used, because directions do not depend on the distance.
        const std::array<double, 3> front = headAxis(2), left = headAxis(0), up = headAxis(1);

        for (auto& s : sources)
        {
            SCOPED_TRACE(testing::Message() << s[0] << " " << s[1] << " " << s[2]);
            const double acn[3] = { s[1], s[2], s[0] };
            double heard[3] = {}; // y, z, x
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k)
                    heard[r] += block[r * 3 + k] * acn[k];

            const double gl[3] = { s[1], s[2], s[0] };
            const auto dot = [&](const std::array<double, 3>& axis) { return axis[0] * gl[0] + axis[1] * gl[1] + axis[2] * gl[2]; };

            // With yaw 0.75 the front column is (1, 0, 0). A source on the left, (0, 1, 0),
            // becomes (1, 0, 0) in GL order, so the product is 1 and the source must be heard
            // straight ahead.
            EXPECT_NEAR(dot(front), heard[2], 1e-5);
            EXPECT_NEAR(dot(left), heard[0], 1e-5);
            EXPECT_NEAR(dot(up), heard[1], 1e-5);
        }
    }
}

TEST(HeadViewMatrices, ProjectionIsTheFrustumAtFourToTen)
{
    struct Case
    {
        int width, height;
        float m0, m5;
    };

    // w = 1 / 5.1: m0 = 4 / w; h = w * height / width.
    const Case cases[] = { { 250, 250, 20.4f, 20.4f }, { 300, 150, 20.4f, 40.8f }, { 100, 200, 20.4f, 10.2f } };

    for (auto& c : cases)
    {
        auto m = HeadView::getProjectionMatrix(5.0f, c.width, c.height);
        // The depth terms follow from near 4 and far 10: -(10 + 4) / (10 - 4) and -2 * 10 * 4 /
        // (10 - 4). For 300 by 150 the height h is half of w, which doubles m5 to 40.8.
        const float expected[16] = { c.m0, 0, 0, 0, 0, c.m5, 0, 0, 0, 0, -14.0f / 6.0f, -1, 0, 0, -80.0f / 6.0f, 0 };

        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(m.mat[i], expected[i], 1e-4f) << c.width << "x" << c.height << " m" << i;

        // Points at distance 4 and 10 on the axis land on the near and far planes.
        for (auto [distance, depth] : { std::pair{ 4.0f, -1.0f }, std::pair{ 10.0f, 1.0f } })
        {
            // At distance 4, z is (56 - 80) / 6 = -4 and w is 4, giving -1. At distance 10, z is
            // (140 - 80) / 6 = 10 and w is 10, giving 1. The view matrix's -10 therefore puts the
            // head's origin exactly on the far plane.
            auto z = m.mat[10] * -distance + m.mat[14];
            auto w = m.mat[11] * -distance;
            EXPECT_NEAR(z / w, depth, 1e-5f);
        }
    }
}

TEST(HeadViewBackground, CopiedAtTheRenderingScale)
{
    struct Case
    {
        float scale;
        int size;
    };

    // The size is not always the plain product: 312.5 becomes 313 at scale 1.25, and scale 2 is
    // expected to give 501, not 500.
    for (auto c : { Case{ 1.0f, 250 }, Case{ 2.0f, 501 }, Case{ 1.5f, 375 }, Case{ 1.25f, 313 } })
        EXPECT_EQ(HeadView::getBackgroundArea(250, 250, c.scale), juce::Rectangle<int>(0, 0, c.size, c.size)) << c.scale;
}

//==============================================================================
class HeadViewMouse : public testing::Test
{
protected:
    HeadViewMouse()
    {
        view.setBounds(0, 0, 250, 250);
        processor.juce::AudioProcessor::addListener(&log);
    }

    // The log is destroyed before the processor, so it has to be taken off the listener list
    // first, or the processor would keep a dangling pointer.
    ~HeadViewMouse() override { processor.juce::AudioProcessor::removeListener(&log); }

    // Plays a press, two moves and a release, all with the same down position. The moves also go
    // up and down a little, to show that vertical movement changes no other parameter.
    void drag(float startYaw, float dx)
    {
        processor.setParameter(0, startYaw);
        // Setting the start value is logged too, so the log and the orientation flag are reset
        // afterwards and show only what the drag does.
        log.entries.clear();
        ProcessorTestAccess::sendOrientation(processor) = false;

        juce::Point<float> down{ 100.0f, 120.0f };
        view.mouseDown(mouseEvent(view, down, down, 1));
        view.mouseDrag(mouseEvent(view, down + juce::Point<float>{ dx * 0.5f, 3.0f }, down, 1));
        view.mouseDrag(mouseEvent(view, down + juce::Point<float>{ dx, -7.0f }, down, 1));
        view.mouseUp(mouseEvent(view, down + juce::Point<float>{ dx, -7.0f }, down, 1));
    }

    SferavoxProcessor processor;
    ParameterLog log;
    // Declared last, so it is destroyed while the processor it points to still exists.
    HeadView view{ &processor };
};

TEST_F(HeadViewMouse, DraggingAcrossTheWidthTurnsHalfATurnAndWraps)
{
    struct Case
    {
        float startYaw, dx, expected;
    };

    // The turn is dx / 250 * 0.5: 125 pixels add 0.25 to 0.9, and 1.15 wraps to 0.15. A drag of
    // 0.4 pixels would otherwise add 0.0008, well above the tolerance of 1e-5.
    const Case cases[] = {
        { 0.9f, 125.0f, 0.15f },                                                   // 1.15 wraps
        { 0.2f, -250.0f, 0.7f },                                                   // -0.3 wraps
        { 0.5f, 50.0f, 0.6f },    { 0.5f, -100.0f, 0.3f }, { 0.25f, 0.4f, 0.25f }, // under half a pixel: no turn
        { 0.75f, 500.0f, 0.75f },                                                  // a whole turn
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.startYaw << " by " << c.dx);
        drag(c.startYaw, c.dx);

        EXPECT_NEAR(processor.getParameter(0), c.expected, 1e-5f);
        EXPECT_TRUE(ProcessorTestAccess::sendOrientation(processor).load());

        // One gesture on "Yaw" around the value changes, nothing else touched.
        ASSERT_GE(log.entries.size(), 3u);
        // The minimum of three entries holds for the tiny drag as well, so something must be
        // logged between begin and end even when the yaw stays as it was.
        EXPECT_EQ(log.entries.front().kind, 'b');
        EXPECT_EQ(log.entries.back().kind, 'e');

        for (auto& e : log.entries)
            EXPECT_EQ(e.index, 0);
    }
}

TEST_F(HeadViewMouse, DoubleClickCentresYawPitchRollInThatOrder)
{
    // All three start away from the centre, so that each has to be moved.
    processor.setParameter(0, 0.8f);
    processor.setParameter(3, 0.1f);
    processor.setParameter(4, 0.65f);
    ProcessorTestAccess::sendOrientation(processor) = false;
    log.entries.clear();

    juce::Point<float> at{ 40.0f, 40.0f };
    view.mouseDoubleClick(mouseEvent(view, at, at, 2));

    // Exactly three entries, all of them values, means that a double click opens no gesture. The
    // loop below indexes them, hence the ASSERT.
    ASSERT_EQ(log.entries.size(), 3u);
    const int order[] = { 0, 3, 4 };

    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(log.entries[i].kind, 'v');
        EXPECT_EQ(log.entries[i].index, order[i]);
        EXPECT_EQ(log.entries[i].value, 0.5f);
    }

    EXPECT_TRUE(ProcessorTestAccess::sendOrientation(processor).load());
}

// There is nothing to compare: the test passes if the handlers return without using the null
// processor. The drag of 190 pixels is long enough to turn the head if there were one.
TEST(HeadViewMouseWithoutProcessor, IgnoresTheMouse)
{
    HeadView view{ nullptr };
    view.setBounds(0, 0, 250, 250);
    juce::Point<float> down{ 10.0f, 10.0f };
    view.mouseDown(mouseEvent(view, down, down, 1));
    view.mouseDrag(mouseEvent(view, { 200.0f, 10.0f }, down, 1));
    view.mouseUp(mouseEvent(view, { 200.0f, 10.0f }, down, 1));
    view.mouseDoubleClick(mouseEvent(view, down, down, 2));
}

TEST(HeadViewMesh, ChangingTheMeshIndexAsksForOneReload)
{
    HeadView view{ nullptr };
    // A new view already has index 0, so this is no change and asks for nothing.
    view.setHeadMesh(0);
    EXPECT_FALSE(view.reloadMesh.load());

    view.setHeadMesh(2);
    EXPECT_TRUE(view.reloadMesh.load());
    EXPECT_EQ(view.meshIndex.load(), 2);

    // Stands in for the render thread, which clears the request once it has dealt with it. Setting
    // the same index again must not raise it a second time.
    view.reloadMesh = false;
    view.setHeadMesh(2);
    EXPECT_FALSE(view.reloadMesh.load());
}
