// Every model's state declaration: a board in the middle of the measurement
// program, each model's state copied into a fresh board through the state
// visitor, must read back the same through every register of every model.
#include "harness.hpp"

namespace systest {
namespace {

TEST(State, EveryModelCopiesThroughItsStateVisitor) {
    board::Board a(options());
    a.run_until(seconds(0.3));
    board::Board b(options());
    b.clock().advance_to(a.clock().now());  // virtual time belongs to the board, not to a model
    ASSERT_EQ(a.devices().size(), b.devices().size());
    for (std::size_t i = 0; i < a.devices().size(); ++i) {
        board::Device& from = *a.devices()[i];
        board::Device& to = *b.devices()[i];
        SCOPED_TRACE(std::string(from.name()));
        board::StateSaver saved;
        from.visit_state(saved);
        board::StateLoader load(saved.data());
        to.visit_state(load);
        EXPECT_TRUE(load.ok());
        board::StateSaver again;
        to.visit_state(again);
        EXPECT_EQ(again.data(), saved.data());
        for (const board::Register& r : from.registers())
            for (std::uint32_t k = 0; k < r.count; ++k) {
                const std::uint32_t off = r.offset + 4 * k;
                EXPECT_EQ(from.peek_reg(off), to.peek_reg(off)) << from.register_name(off);
            }
    }
    // The sensor on the bus and what the scenario drives are state too.
    {
        board::StateSaver saved;
        a.sensor().visit_state(saved);
        a.visit_host_state(saved);
        board::StateLoader load(saved.data());
        b.sensor().visit_state(load);
        b.visit_host_state(load);
        EXPECT_TRUE(load.ok());
        for (unsigned r = 0; r < 256; ++r) EXPECT_EQ(a.sensor().reg(static_cast<std::uint8_t>(r)), b.sensor().reg(static_cast<std::uint8_t>(r))) << r;
        EXPECT_EQ(a.sensor().samples_latched(), b.sensor().samples_latched());
        EXPECT_GT(b.sensor().samples_latched(), 0u);
    }
    // The copy is of a board that has done something: the sensor's bus
    // controller is enabled and the console UART runs.
    EXPECT_NE(b.i2c1().peek_reg(board::I2cMaster::kMcr), 0u);
    EXPECT_NE(b.uart0().peek_reg(board::Uart::kCtl) & board::Uart::kCtlUarten, 0u);
}

}  // namespace
}  // namespace systest
