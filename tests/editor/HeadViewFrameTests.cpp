/*
 * Puts a head view on screen, renders frames through its own OpenGL context and judges the pixels
 * read back. A test first shows the window and pumps the message loop until a frame has been
 * drawn, then sets angles or a mesh and asks for a frame. The drawing and read-back run as one
 * blocking job on the GL thread, so the settings must be made before the job is started. The
 * returned picture is compared with the background picture to get a mask of head points, whose
 * extent, centre and differences the tests check.
 */
#include "editor/HeadView.h"

#include <juce_opengl/juce_opengl.h>

#include <gtest/gtest.h>

#include <functional>

using HeadViewDrawing::HeadView;
using namespace juce::gl;

// Real frames of the head view on the machine's OpenGL (Mesa's software renderer
// under Xvfb in the test command).
namespace
{
// Runs the message loop in slices of 10 ms between checks, because the window and its context need
// messages handled on this thread to make progress. A condition that already holds returns true
// without running the loop.
bool waitFor(const std::function<bool()>& condition)
{
    // Generous: software rendering on a shared machine.
    auto giveUp = juce::Time::getMillisecondCounter() + 60000;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > giveUp)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }

    return true;
}

void saveSnapshot(const juce::Image& image, const juce::String& name)
{
    juce::File folder(SFERAVOX_SNAPSHOT_DIR);
    folder.createDirectory();
    auto file = folder.getChildFile(name);
    // A FileOutputStream opens an existing file at its end, so an old snapshot has to go first or
    // the new PNG would be appended to it.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}

struct HeadPoints
{
    int count = 0;
    juce::Rectangle<int> bounds;
    juce::Point<float> centroid;
    // One flag per frame pixel, row by row: pixel (x, y) is at y * width + x.
    std::vector<bool> mask;
};

// Near-black pixels of a frame that are not dark in the background under them:
// the head's points.
HeadPoints findHeadPoints(const juce::Image& frame)
{
    auto background = HeadView::loadBackgroundPicture().getClippedImage(
        { HeadView::backgroundX, HeadView::backgroundY, HeadView::backgroundSize, HeadView::backgroundSize });

    auto isDark = [](juce::Colour c) { return c.getRed() < 40 && c.getGreen() < 40 && c.getBlue() < 40; };

    HeadPoints points;
    points.mask.assign((size_t) (frame.getWidth() * frame.getHeight()), false);
    double sx = 0, sy = 0;

    for (int y = 0; y < frame.getHeight(); ++y)
        for (int x = 0; x < frame.getWidth(); ++x)
            if (isDark(frame.getPixelAt(x, y)) && ! isDark(background.getPixelAt(x, y)))
            {
                points.mask[(size_t) (y * frame.getWidth() + x)] = true;
                points.bounds = points.count == 0 ? juce::Rectangle<int>(x, y, 1, 1) : points.bounds.getUnion({ x, y, 1, 1 });
                ++points.count;
                sx += x;
                sy += y;
            }

    // With no points the centroid stays at (0, 0) and the bounds stay empty, which avoids a
    // division by zero.
    if (points.count > 0)
        points.centroid = { (float) (sx / points.count), (float) (sy / points.count) };

    return points;
}

// The head view in a window of its own.
class HeadViewFrames : public testing::Test
{
protected:
    void show(bool withoutShaders = false)
    {
        // Has to be set before the window goes on the desktop, since showing the view is what
        // makes its context.
        view.simulateNoShaderSupport = withoutShaders;
        window.setBounds(120, 120, 250, 250);
        view.setBounds(0, 0, 250, 250);
        window.addAndMakeVisible(view);
        window.addToDesktop(0);
        window.setVisible(true);
        ASSERT_TRUE(waitFor([this] { return view.framesRendered.load() > 0; })) << "no frame rendered";
    }

    // Draws one frame on the render thread and reads it back before it is swapped.
    juce::Image renderFrame()
    {
        juce::Image frame(juce::Image::ARGB, view.getWidth(), view.getHeight(), true);

        // The final true makes the call wait for the job, which is why the lambda may write to the
        // local frame by reference.
        view.openGLContext.executeOnGLThread(
            [this, &frame](juce::OpenGLContext& context)
            {
                auto scale = context.getRenderingScale();
                auto width = juce::roundToInt(view.getWidth() * scale), height = juce::roundToInt(view.getHeight() * scale);
                glViewport(0, 0, width, height);
                view.renderOpenGL();
                glFinish();

                std::vector<juce::uint8> rgba((size_t) (width * height * 4));
                // Rows are packed without padding, so the byte offset of a pixel is simply (row *
                // width + x) * 4.
                glPixelStorei(GL_PACK_ALIGNMENT, 1);
                glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());

                for (int y = 0; y < frame.getHeight(); ++y)
                    for (int x = 0; x < frame.getWidth(); ++x)
                    {
                        auto* p = &rgba[(size_t) (((height - 1 - y) * width + x) * 4)]; // GL rows run bottom-up
                        // Only red, green and blue are taken, so every pixel is opaque and can be
                        // compared directly with the background picture.
                        frame.setPixelAt(x, y, juce::Colour(p[0], p[1], p[2]));
                    }
            },
            true);

        return frame;
    }

    void setYawDegrees(float degrees)
    {
        view.yawTurns = degrees / 360.0f;
        view.pitchTurns = 0.0f;
        view.rollTurns = 0.0f;
    }

    // Declared before the view so that it is destroyed after it: the child leaves its parent while
    // the parent still exists.
    juce::Component window;
    HeadView view{ nullptr };
};

void expectPlausibleHead(const HeadPoints& head, int minimumPoints)
{
    // With the factor 20.4 that the projection test expects for a square view, 0.55 units at
    // distance 10 span 0.55 * 20.4 / 10 * 125, about 140 pixels, and 0.75 units about 191. The
    // limits below leave room around both.
    EXPECT_GT(head.count, minimumPoints);
    // About 0.55 x 0.75 units seen at distance ~10 through the 250-pixel frustum.
    EXPECT_GT(head.bounds.getWidth(), 90);
    EXPECT_LT(head.bounds.getWidth(), 200);
    EXPECT_GT(head.bounds.getHeight(), 150);
    EXPECT_LT(head.bounds.getHeight(), 240);
    EXPECT_NEAR(head.centroid.x, 125.0f, 25.0f);
    EXPECT_NEAR(head.centroid.y, 125.0f, 25.0f);
}

// Counts pixels that are a head point in exactly one of the two frames. Both masks must come from
// frames of the same size, as the index runs over the first one.
int differingPixels(const HeadPoints& a, const HeadPoints& b)
{
    int n = 0;

    for (size_t i = 0; i < a.mask.size(); ++i)
        n += a.mask[i] != b.mask[i] ? 1 : 0;

    return n;
}
} // namespace

TEST_F(HeadViewFrames, DrawsTheHeadAsPointsAndTurnsItWithTheYaw)
{
    show();
    ASSERT_FALSE(view.noShaderSupport.load());
    ASSERT_TRUE(waitFor([this] { return view.meshIndexCount.load() == 14358; }));

    struct Mesh
    {
        int index;
        const char* name;
        int indices, minimumPoints;
    };

    for (auto mesh : { Mesh{ 0, "HeadView_Head", 14358, 600 }, Mesh{ 2, "HeadView_HeadOrvanta", 119472, 3000 } })
    {
        SCOPED_TRACE(mesh.name);
        // Index 0 is already current in the first round. In the second the change asks for a
        // reload, which must be done by the time the next frame is back.
        view.setHeadMesh(mesh.index);

        setYawDegrees(0.0f);
        auto front = renderFrame();
        EXPECT_EQ(view.meshIndexCount.load(), mesh.indices);
        saveSnapshot(front, juce::String(mesh.name) + "_front.png");

        setYawDegrees(90.0f);
        auto side = renderFrame();
        saveSnapshot(side, juce::String(mesh.name) + "_yaw90.png");

        auto frontPoints = findHeadPoints(front), sidePoints = findHeadPoints(side);
        expectPlausibleHead(frontPoints, mesh.minimumPoints);
        expectPlausibleHead(sidePoints, mesh.minimumPoints);

        // Turned a quarter to the left the face looks to the right of the frame: the
        // nose reaches further out than the cheek did, and the points move.
        EXPECT_GT(sidePoints.bounds.getRight(), frontPoints.bounds.getRight() + 8);
        // Identical frames give 0 and frames without a common point give the sum of both counts.
        // With 3000 points in each, more than 2000 pixels have to differ.
        EXPECT_GT(differingPixels(frontPoints, sidePoints), (frontPoints.count + sidePoints.count) / 3);

        // Outside the head the frame is the background.
        EXPECT_EQ(front.getPixelAt(3, 3),
                  HeadView::loadBackgroundPicture().getPixelAt(HeadView::backgroundX + 3, HeadView::backgroundY + 3));
    }

    // Another index leaves the current mesh.
    view.meshIndex = 1;
    // Raised after the index, so a frame that sees the request also sees index 1. The request is
    // used up, yet the count stays that of mesh 2, the last one loaded.
    view.reloadMesh = true;
    renderFrame();
    EXPECT_FALSE(view.reloadMesh.load());
    EXPECT_EQ(view.meshIndexCount.load(), 119472);
}

TEST_F(HeadViewFrames, AContextMadeAgainDrawsTheHeadAgain)
{
    show();
    view.setHeadMesh(2);
    auto before = findHeadPoints(renderFrame());
    auto frames = view.framesRendered.load();

    // Hiding the view closes its context; showing it makes a new one.
    view.setVisible(false);
    // Checked without waiting: the mesh has to be gone by the time setVisible returns.
    EXPECT_EQ(view.meshIndexCount.load(), 0);
    view.setVisible(true);
    view.openGLContext.triggerRepaint();
    // The frame counter was read before hiding, so a higher value proves a new frame, and the
    // count proves that the mesh was loaded again.
    ASSERT_TRUE(waitFor([&] { return view.framesRendered.load() > frames && view.meshIndexCount.load() > 0; }));

    auto after = findHeadPoints(renderFrame());
    EXPECT_EQ(view.meshIndexCount.load(), 119472);
    EXPECT_EQ(after.count, before.count);
    // Equal counts alone would also fit a head that had moved. No differing pixel means the same
    // mesh at the same angles.
    EXPECT_EQ(differingPixels(before, after), 0);
}

TEST_F(HeadViewFrames, WithoutShaderSupportShowsTheBackgroundAndMakesNoMesh)
{
    show(true);
    EXPECT_TRUE(view.noShaderSupport.load());

    // Asks for a mesh on purpose, to show that even an explicit request loads nothing here.
    view.setHeadMesh(2);
    auto frame = renderFrame();
    saveSnapshot(frame, "HeadView_noShaders.png");

    EXPECT_TRUE(view.noShaderSupport.load());
    EXPECT_EQ(view.meshIndexCount.load(), 0);
    EXPECT_EQ(findHeadPoints(frame).count, 0);
}
