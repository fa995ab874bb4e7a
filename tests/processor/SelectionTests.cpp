/*
 * Checks which built-in filter table is chosen for a sample rate, a filter type and an input
 * order. The first two tests put tables of cases straight to the lookups, bandForRate and slotFor.
 * The other two drive a whole processor and compare the table staged in its engine with the one
 * expected for a band and slot. One of them selects by direct calls, the other through the panel's
 * setters and a wait for the worker.
 */
#include "tests/support/ProcessorTestUtils.h"

#include "engine/BuiltInFilters.h"
#include "tests/support/ProcessorTestAccess.h"

#include <cstring>

using namespace ProcessorTestUtils;

namespace
{
// Compares all tableSize floats byte for byte, with no tolerance, so a table that is merely close
// does not pass.
bool stagedIs(SferavoxProcessor& processor, int band, int slot)
{
    return std::memcmp(processor.getEngine().getStagedTable(), BuiltInFilters::table(band, slot),
                       sizeof(float) * DecoderFilters::tableSize) == 0;
}
} // namespace

TEST(Selection, RateBands)
{
    // The rates sit on both sides of each band edge, and an edge belongs to the upper band: 45999
    // gives band 0, 46000 gives band 1.
    const struct
    {
        int rate, band;
    } cases[] = { { 8000, 0 },  { 44100, 0 }, { 45999, 0 }, { 46000, 1 },  { 48000, 1 },  { 67999, 1 },  { 68000, 2 }, { 88200, 2 },
                  { 91999, 2 }, { 92000, 3 }, { 96000, 3 }, { 143999, 3 }, { 144000, 4 }, { 192000, 4 }, { 384000, 4 } };
    for (const auto& c : cases)
        EXPECT_EQ(BuiltInFilters::bandForRate(c.rate), c.band) << c.rate;
}

TEST(Selection, TablePerTypeAndOrder)
{
    using namespace BuiltInFilters;
    const struct
    {
        // inputFormat counts from zero (2 is third order) and -1 is automatic, which picks the
        // same slot as first order. Stellhorn treats the unknown format 7 that way too, while a
        // type outside 0..3 has no slot and gives -1.
        int type, inputFormat, slot;
    } cases[] = {
        { StartupSet, -1, startupSlot },
        { StartupSet, 2, startupSlot },
        { Youtube360, -1, youtubeFirstOrder },
        { Youtube360, 0, youtubeFirstOrder },
        { Youtube360, 1, youtubeFirstOrder + 1 },
        { Youtube360, 2, youtubeFirstOrder + 2 },
        { Stellhorn, -1, stellhornFirstOrder },
        { Stellhorn, 1, stellhornFirstOrder + 1 },
        { Stellhorn, 2, stellhornFirstOrder + 2 },
        { Stellhorn, 7, stellhornFirstOrder },
        { Facebook360, -1, facebookSecondOrder },
        { Facebook360, 0, facebookSecondOrder },
        { Facebook360, 1, facebookSecondOrder },
        { Facebook360, 2, facebookThirdOrder },
        { 4, 2, -1 },
        { -1, 0, -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(slotFor(c.type, c.inputFormat), c.slot) << c.type << " " << c.inputFormat;
}

TEST(Selection, ProcessorLoadsTheTableForRateTypeAndOrder)
{
    // 44.1 kHz, Stellhorn, automatic order before any signal: the first-order table of band 1.
    SferavoxProcessor processor;
    processor.prepareToPlay(44100.0, 512);
    EXPECT_EQ(processor.getSnapshot().inputOrder, -1);
    EXPECT_TRUE(stagedIs(processor, 0, BuiltInFilters::stellhornFirstOrder));

    // Choosing third order reloads the third-order table.
    ProcessorTestAccess::inputOrder(processor) = 2;
    // The order was written directly, not through chooseInputFormat, so the selection is run by
    // hand.
    processor.selectDecoderFilters();
    EXPECT_TRUE(stagedIs(processor, 0, BuiltInFilters::stellhornFirstOrder + 2));

    // Facebook 360 with first-order input takes its second-order table.
    ProcessorTestAccess::inputOrder(processor) = 0;
    ProcessorTestAccess::filterFamily(processor) = Facebook360;
    processor.selectDecoderFilters();
    EXPECT_TRUE(stagedIs(processor, 0, BuiltInFilters::facebookSecondOrder));

    // A filter type outside 0..3 reloads what is staged.
    ProcessorTestAccess::filterFamily(processor) = 9;
    processor.selectDecoderFilters();
    EXPECT_TRUE(stagedIs(processor, 0, BuiltInFilters::facebookSecondOrder));
    // No audio block is processed in this test, so the staged table is still waiting to be taken
    // over.
    EXPECT_TRUE(processor.getEngine().isHandoverPending());

    // The custom source without a loaded set falls back to the built-in table.
    ProcessorTestAccess::filterFamily(processor) = Youtube360;
    ProcessorTestAccess::hrirSource(processor) = (int) HrirSource::CustomSofa;
    ProcessorTestAccess::sofaLoaded(processor) = false;
    // Preparing selects again by itself: 96000 falls in band 3, and the input order is still 0
    // from above.
    processor.prepareToPlay(96000.0, 512);
    EXPECT_TRUE(stagedIs(processor, 3, BuiltInFilters::youtubeFirstOrder));
}

TEST(Selection, TheOptionsPanelsChoicesAreStagedOnceTheWorkerIsWaitedFor)
{
    // The renderer makes the panel's choices and waits instead of polling: the
    // wait must not return before the worker has loaded what they ask for.
    SferavoxProcessor processor;
    processor.prepareToPlay(44100.0, 512);
    struct Case
    {
        int family, order, slot;
    };
    // Each case expects another slot than the one before it, and the first differs from the
    // automatic Stellhorn start, so a table left over from the previous step would fail.
    const Case cases[] = { { Stellhorn, 2, BuiltInFilters::stellhornFirstOrder + 2 },
                           { Youtube360, 0, BuiltInFilters::youtubeFirstOrder },
                           { Facebook360, 0, BuiltInFilters::facebookSecondOrder },
                           { Stellhorn, 0, BuiltInFilters::stellhornFirstOrder } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.slot);
        // Discards a change reported by preparing or by the previous case, so that the check at
        // the end sees only this one.
        processor.takeFilterSetChanged();
        const int before = processor.getDiagnostics().backgroundSelections;
        processor.chooseFilterFamily(c.family);
        processor.chooseInputFormat(c.order);
        processor.waitForFilterSelections();
        EXPECT_TRUE(stagedIs(processor, 0, c.slot));
        // Only growth is required, because the two choices need not lead to a fixed number of
        // selections.
        EXPECT_GT(processor.getDiagnostics().backgroundSelections, before);
        EXPECT_TRUE(processor.takeFilterSetChanged());
    }
}
