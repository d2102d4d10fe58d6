/*
 * Builds PostScript calculator functions from small program arrays, evaluates them and compares
 * the results or the raised errors. The input is on the stack when a program starts, so most
 * programs begin with "pop" to drop it and then push their own operands. Results are taken from
 * the top of the stack, and their number is fixed when the function is created. Two tables cover
 * single operators and their faults; the later tests cover clipping, sample conversion, runaway
 * programs, parallel use and hashing.
 */
#include <cmath>
#include <thread>
#include <vector>

#include "cpsexec.h"
#include "paintfixture.h"

namespace KPL::test {
namespace {

class CalculatorTest : public PaintTest {
protected:
    // Runs a program on one input and answers its n results.
    std::vector<float> run(const shared_ptr<TulnOrvo::IPDFArray>& prog, uint32_t n, float input = 0) {
        // One input and n outputs: evaluate writes n floats, so the buffer must have exactly the
        // size the function was created with.
        shared_ptr<IDOMFunction> fn = calculator(1, n, prog);
        std::vector<float> out(n);
        fn->evaluate(&input, out.data());
        return out;
    }
};

using P = ProgramItem;

// Some rows pin down integer behaviour. 2147483647 + 1 wraps to the lowest int. A shift by 33 acts
// as a shift by 1, giving 2. Shifting -8 right by one brings in a zero bit and gives 2147483644,
// not -4. Halves round away from zero, so -2.5 becomes -3, and mod takes the sign of the dividend,
// so -7 mod 2 is -1.
TEST_F(CalculatorTest, EveryOperatorComputes) {
    struct Case {
        // Shown by SCOPED_TRACE when a row fails, so each row needs a name that tells it apart.
        const char* name;
        // Bare words such as "add" or "true" are program words, while P::string makes a string
        // operand. Comparisons leave a boolean, so those rows end in ifelse to turn it into the
        // number 1 or 0.
        shared_ptr<TulnOrvo::IPDFArray> prog;  // runs after the input is popped
        // Listed from the bottom of the stack to the top; its length also sets the number of
        // outputs. For "roll 1", the items 1 2 3 become 3 1 2. In "extra items" the two 9s lie
        // below the single result and are ignored.
        std::vector<float> expected;
    } cases[] = {
        {"add ints", program({"pop", 1, 2, "add"}), {3}},
        {"add real", program({"pop", 1, 2.5, "add"}), {3.5f}},
        {"add wraps", program({"pop", 2147483647, 1, "add"}), {-2147483648.0f}},
        {"sub", program({"pop", 5, 7, "sub"}), {-2}},
        {"mul", program({"pop", 6, 7, "mul"}), {42}},
        {"div", program({"pop", 1, 4, "div"}), {0.25f}},
        {"idiv", program({"pop", 7, 2, "idiv"}), {3}},
        {"idiv negative", program({"pop", -7, 2, "idiv"}), {-3}},
        {"mod", program({"pop", -7, 2, "mod"}), {-1}},
        {"neg", program({"pop", 3.5, "neg"}), {-3.5f}},
        {"abs", program({"pop", -4, "abs"}), {4}},
        {"ceiling", program({"pop", 1.25, "ceiling"}), {2}},
        {"floor", program({"pop", -1.25, "floor"}), {-2}},
        {"round up", program({"pop", 2.5, "round"}), {3}},
        {"round down", program({"pop", -2.5, "round"}), {-3}},
        {"round int", program({"pop", 5, "round"}), {5}},
        {"truncate", program({"pop", -2.75, "truncate"}), {-2}},
        {"sqrt", program({"pop", 16, "sqrt"}), {4}},
        {"sin", program({"pop", 30, "sin"}), {0.5f}},
        {"cos", program({"pop", 60, "cos"}), {0.5f}},
        {"atan 0 1", program({"pop", 0, 1, "atan"}), {0}},
        {"atan 1 0", program({"pop", 1, 0, "atan"}), {90}},
        {"atan 0 -1", program({"pop", 0, -1, "atan"}), {180}},
        {"atan -1 0", program({"pop", -1, 0, "atan"}), {270}},
        {"exp", program({"pop", 2, 10, "exp"}), {1024}},
        {"ln", program({"pop", 1, "ln"}), {0}},
        {"log", program({"pop", 100, "log"}), {2}},
        {"cvi", program({"pop", 3.9, "cvi"}), {3}},
        {"cvi string", program({"pop", P::string("12.7"), "cvi"}), {12}},
        {"cvr string", program({"pop", P::string("2.5"), "cvr"}), {2.5f}},
        {"eq", program({"pop", 2, 2.0, "eq", {program({1})}, {program({0})}, "ifelse"}), {1}},
        {"ne", program({"pop", 2, 3, "ne", {program({1})}, {program({0})}, "ifelse"}), {1}},
        {"gt", program({"pop", 3, 2, "gt", {program({1})}, {program({0})}, "ifelse"}), {1}},
        {"ge", program({"pop", 2, 2, "ge", {program({1})}, {program({0})}, "ifelse"}), {1}},
        {"lt strings", program({"pop", P::string("a"), P::string("b"), "lt", {program({1})}, {program({0})}, "ifelse"}), {1}},
        {"le", program({"pop", 3, 2, "le", {program({1})}, {program({0})}, "ifelse"}), {0}},
        {"and", program({"pop", 12, 10, "and"}), {8}},
        {"or", program({"pop", 12, 10, "or"}), {14}},
        {"xor", program({"pop", 12, 10, "xor"}), {6}},
        {"xor bools", program({"pop", "true", "false", "xor", {program({1})}, {program({0})}, "ifelse"}), {1}},
        {"not", program({"pop", 0, "not"}), {-1}},
        {"not bool", program({"pop", "false", "not", {program({1})}, "if"}), {1}},
        {"bitshift left", program({"pop", 1, 33, "bitshift"}), {2}},
        {"bitshift right", program({"pop", 1, -1, "bitshift"}), {0}},
        {"bitshift logical", program({"pop", -8, -1, "bitshift"}), {2147483644.0f}},
        {"if false", program({"pop", 7, "false", {program({"pop", 8})}, "if"}), {7}},
        {"exch", program({"pop", 1, 2, "exch"}), {2, 1}},
        {"dup", program({"pop", 4, "dup"}), {4, 4}},
        {"copy", program({"pop", 1, 2, 2, "copy"}), {1, 2, 1, 2}},
        {"copy 1", program({"pop", 5, 1, "copy"}), {5, 5}},
        {"index", program({"pop", 7, 8, 9, 2, "index"}), {7, 8, 9, 7}},
        {"roll 1", program({"pop", 1, 2, 3, 3, 1, "roll"}), {3, 1, 2}},
        {"roll -1", program({"pop", 1, 2, 3, 3, -1, "roll"}), {2, 3, 1}},
        {"roll 3", program({"pop", 1, 2, 3, 3, 3, "roll"}), {1, 2, 3}},
        {"roll 0 count", program({"pop", 1, 2, 0, 5, "roll"}), {1, 2}},
        {"extra items", program({"pop", 9, 9, 1}), {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> got = run(c.prog, uint32_t(c.expected.size()));
        // The tolerance is 2e-6 up to magnitude 1 and grows with the value beyond that. Large
        // results need this, because a float cannot hold 2147483644 exactly.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 2e-6 * std::max(1.0f, std::fabs(c.expected[i])));
    }
}

// Several rows fail because the operator's own arguments leave too little behind. In "roll past"
// the count 2 and shift 1 are taken off and one item remains where two are needed. In "index past"
// the index 1 asks for a second item when only position 0 exists. In "pop empty" the first pop
// removes the input and the second finds nothing.
TEST_F(CalculatorTest, OperatorFaultsRaiseTheirErrors) {
    struct Case {
        const char* name;
        shared_ptr<TulnOrvo::IPDFArray> prog;
        // Only the last row asks for two results: its program leaves one, and a shortage is an
        // error where a surplus is not.
        uint32_t outputs;
        // 99 goes with faults that carry a message of their own; 129 is expected where an operand
        // has the wrong type for add, idiv, bitshift or if.
        int code;
        // The wording depends on the operator, even for the same kind of mistake: eq says "not
        // compatible" where ne says "incompatible". Rows with code 129 name no text.
        const char* text;
    } cases[] = {
        {"idiv by 0", program({"pop", 5, 0, "idiv"}), 1, 99, "Error <idiv>"},
        {"div by 0", program({"pop", 5, 0, "div"}), 1, 99, "Error <div>"},
        {"mod by 0", program({"pop", 5, 0, "mod"}), 1, 99, "Mod by 0 is not allowed"},
        {"atan 0 0", program({"pop", 0, 0, "atan"}), 1, 99, "Error <atan>"},
        {"and bool int", program({"pop", "true", 1, "and"}), 1, 99, "Error <and>"},
        {"eq bool int", program({"pop", "true", 1, "eq"}), 1, 99, "Operand types are not compatible"},
        {"ne bool int", program({"pop", "true", 1, "ne"}), 1, 99, "Operand types are incompatible"},
        {"gt bool", program({"pop", "true", "true", "gt"}), 1, 99, "Incompatible operand types"},
        {"lt bool", program({"pop", "true", "true", "lt"}), 1, 99, "Error <lt>"},
        {"neg bool", program({"pop", "true", "neg"}), 1, 99, "Operand is not a number"},
        {"cvi bool", program({"pop", "true", "cvi"}), 1, 99, "Operand is not a number or string"},
        {"cvr bool", program({"pop", "true", "cvr"}), 1, 99, "Operand is neither a number or string"},
        {"copy 0", program({"pop", 1, 0, "copy"}), 1, 99, "Error <copy>"},
        {"copy real", program({"pop", 1, 1.5, "copy"}), 1, 99, "Unsupported operand type"},
        {"copy too many", program({"pop", 1, 3, "copy"}), 1, 99, "Stack is empty"},
        {"pop empty", program({"pop", "pop"}), 1, 99, "Stack is empty"},
        {"exch one", program({"pop", 1, "exch"}), 1, 99, "Accessing element that is not in the stack"},
        {"index past", program({"pop", 1, 1, "index"}), 1, 99, "Accessing element that is not in the stack"},
        {"roll past", program({"pop", 1, 2, 1, "roll"}), 1, 99, "Accessing element that is not in the stack"},
        {"add bool", program({"pop", "true", 1, "add"}), 1, 129, nullptr},
        {"idiv real", program({"pop", 1.5, 1, "idiv"}), 1, 129, nullptr},
        {"bitshift real", program({"pop", 1, 1.5, "bitshift"}), 1, 129, nullptr},
        {"if int", program({"pop", 1, {program({2})}, "if"}), 1, 129, nullptr},
        {"too few results", program({"pop", 1}), 2, 99,
         "Execution of PostScript calculator procedure left incorrect number of items on the stack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Creation stands outside expectError, because these programs must build without complaint
        // and fail only when evaluated.
        shared_ptr<IDOMFunction> fn = calculator(1, c.outputs, c.prog);
        std::vector<float> out(c.outputs);
        const float x = 0;
        expectError([&] { fn->evaluate(&x, out.data()); }, c.code, c.text);
        // A failed run does not poison the next one.
        expectError([&] { fn->evaluate(&x, out.data()); }, c.code, c.text);
    }
}

TEST_F(CalculatorTest, ClipsInputsAndOutputsAndReadsItsInput) {
    // 2 exch sub: 2 - x over [0, 1].
    shared_ptr<IDOMFunction> fn = calculator(1, 1, program({2, "exch", "sub"}), {0, 1.5f});
    const float quarter = 0.25f, big = 5000;
    float out = 0;
    fn->evaluate(&quarter, &out);
    EXPECT_EQ(out, 1.5f);  // 1.75 clipped to the range
    // Without the range argument the same program returns 1.75 untouched.
    fn = calculator(1, 1, program({2, "exch", "sub"}));
    fn->evaluate(&quarter, &out);
    EXPECT_EQ(out, 1.75f);
    // 5000 is cut to 1000 before the program runs, so the result is 2 - 1000 = -998.
    fn->evaluate(&big, &out);
    EXPECT_EQ(out, 2.0f - 1000.0f);  // the input is clipped to the domain
    // Integer input goes through its own evaluate overload and must give the same arithmetic: 2 -
    // 3 = -1.
    const int32_t three = 3;
    fn->evaluate(&three, &out);
    EXPECT_EQ(out, -1.0f);
    // The two ends of the 16-bit range scale to inputs 0 and 1. The program gives 2 and 1, and the
    // output scale of 100 turns these into the bytes 200 and 100.
    const uint16_t samples[2] = {0, 65535};
    uint8_t bytes[2];
    const float inScale = 1.0f / 65535, inOffset = 0, outScale = 100, outOffset = 0;
    dynamic_cast<IDOMPostScriptCalculatorFunction*>(fn.get())->transformSamples(samples, bytes, &inScale, &inOffset, &outScale, &outOffset, 2);
    EXPECT_EQ(bytes[0], 200);
    EXPECT_EQ(bytes[1], 100);
}

TEST_F(CalculatorTest, ProgramsThatRunAwayAreStopped) {
    // A procedure that runs itself: nesting is bounded.
    shared_ptr<TulnOrvo::IPDFArray> self = program({"true"});
    // The array now holds a reference to itself: item 0 is true, item 1 the array, item 2 "if".
    // Every run therefore enters another run, and without a depth limit evaluation would not end.
    self->append(self);
    self->append(TulnOrvo::IPDFOperator::create("if"));
    shared_ptr<IDOMFunction> fn = calculator(1, 1, program({self}));
    // The entry program drops the input and then starts the self-calling procedure through a
    // condition that is always true.
    shared_ptr<TulnOrvo::IPDFArray> outer = program({"pop", "true", {self}, "if"});
    fn = calculator(1, 1, outer);
    const float x = 0;
    float out;
    expectError([&] { fn->evaluate(&x, &out); }, 99, "Procedures nested too deeply");
    // Doubling the work at each level: the operation budget ends it.
    shared_ptr<TulnOrvo::IPDFArray> twice = program({});
    twice->append(TulnOrvo::IPDFBoolean::create(true));
    twice->append(twice);
    twice->append(TulnOrvo::IPDFOperator::create("if"));
    twice->append(TulnOrvo::IPDFBoolean::create(true));
    twice->append(twice);
    twice->append(TulnOrvo::IPDFOperator::create("if"));
    fn = calculator(1, 1, program({"pop", "true", {twice}, "if"}));
    // Only the code is given here, without a message, so the check does not depend on the wording.
    expectError([&] { fn->evaluate(&x, &out); }, 99);
    // The cycles are broken so the arrays can go.
    self->erase(1);
    // The later item goes first: erasing item 1 before it would move item 4 to position 3.
    twice->erase(4);
    twice->erase(1);
}

// All four threads share one function object without a lock, so evaluate must not keep its stack
// or other working state where another call can disturb it.
TEST_F(CalculatorTest, ConcurrentEvaluationsMatchSequentialOnes) {
    // x x mul 3 add over [0, 1000].
    shared_ptr<IDOMFunction> fn = calculator(1, 1, program({"dup", "mul", 3, "add"}));
    std::vector<std::thread> threads;
    // Sized before any thread starts, so it never reallocates, and each thread writes only its own
    // element. The threads just count mismatches; the expectations run on the main thread.
    std::vector<int> wrong(4, 0);
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Inputs are multiples of 0.5 up to 249.5, inside the domain. Their squares plus 3
                // fit a float exactly, so the results can be compared without a tolerance.
                const float x = float((i * 7 + t) % 500) * 0.5f;
                float out = 0;
                fn->evaluate(&x, &out);
                if (out != x * x + 3.0f) ++wrong[t];
                // At most 299, and 299 * 299 + 3 = 89404 is also exact as a float.
                const int32_t xi = (i + t) % 300;
                fn->evaluate(&xi, &out);
                if (out != float(xi * xi + 3)) ++wrong[t];
            }
        });
    // Joining must come before the counts are read and before the captured locals go out of scope.
    for (auto& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST_F(CalculatorTest, ProgramTextAndHash) {
    shared_ptr<IDOMFunction> fn = calculator(1, 1, program({2, "exch", "sub"}));
    // A plain pointer into the object that fn owns, valid only while fn keeps it alive.
    auto* calc = dynamic_cast<IDOMPostScriptCalculatorFunction*>(fn.get());
    KPLSysString text;
    ASSERT_TRUE(readStreamToString(calc->getProgramText(), text, 0));
    // Looks for one operator name only, so spacing and number format in the text stay free to
    // change.
    EXPECT_NE(text.find("exch"), KPLSysString::npos);
    uint64_t a = 0, b = 0, c = 0;
    // These are assertions because the comparisons below mean nothing if a hash was not computed:
    // a and b would both still be 0 and look equal.
    ASSERT_TRUE(fn->computeHash(a));
    ASSERT_TRUE(calculator(1, 1, program({2, "exch", "sub"}))->computeHash(b));
    // Only the first operand differs, 3 instead of 2, so operand values must count in the hash as
    // well as operators.
    ASSERT_TRUE(calculator(1, 1, program({3, "exch", "sub"}))->computeHash(c));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace KPL::test
