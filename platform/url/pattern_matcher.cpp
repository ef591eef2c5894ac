// The component matcher: the node tree as an instruction program, run by a backtracking search
// that remembers every (instruction, position) state it has left without a match. A state seen
// again can only fail again, so no state is explored twice and any pattern matches in time
// bounded by program size times input length, where a plain backtracker can take exponential time
// ("*a" six times over forty characters). The search order is the backtracker's, so the first
// match found, and with it every capture, is the one the regular expression would give.
//
// An iteration of a repeated group that consumes nothing ends the repetition, as in the standard's
// regular expressions. The program records where each such iteration began (mark) and fails one
// that ends there (check). Whether a check can still fail depends only on whether its register
// equals the current position, so that bit, per register the instruction lies inside, is part of
// the remembered state.
#include <algorithm>
#include <cstdint>

#include "platform/url/pattern_internal.h"
#include "platform/url/text.h"

namespace tolvenmark::url::detail {

namespace {

using Op = MatchInstruction::Op;

class ProgramBuilder {
 public:
  MatchProgram finish(const std::vector<MatchNode>& nodes) {
    sequence(nodes);
    emit({.op = Op::match});
    int base = 0;
    for (auto& instruction : program_.instructions) {
      if (instruction.op == Op::save) program_.slots = std::max(program_.slots, instruction.slot + 1);
      instruction.state_base = base;
      base += 1 << instruction.open_registers.size();
    }
    program_.states_per_position = base;
    return std::move(program_);
  }

 private:
  int emit(MatchInstruction instruction) {
    instruction.open_registers = open_;
    program_.instructions.push_back(std::move(instruction));
    return static_cast<int>(program_.instructions.size()) - 1;
  }
  int here() const { return static_cast<int>(program_.instructions.size()); }
  MatchInstruction& at(int index) { return program_.instructions[static_cast<std::size_t>(index)]; }

  void sequence(const std::vector<MatchNode>& nodes) {
    for (const auto& node : nodes) quantified(node);
  }

  // One occurrence of the node, ignoring its quantifier.
  void once(const MatchNode& node) {
    switch (node.kind) {
      case MatchNode::Kind::literal: emit({.op = Op::literal, .text = node.text}); return;
      case MatchNode::Kind::any_char: emit({.op = Op::any_char, .excluded = node.excluded}); return;
      case MatchNode::Kind::group:
        if (node.capture >= 0) emit({.op = Op::save, .slot = 2 * node.capture});
        sequence(node.body);
        if (node.capture >= 0) emit({.op = Op::save, .slot = 2 * node.capture + 1});
        return;
    }
  }

  // One iteration past the minimum: it must consume something (a single character always does).
  void checked(const MatchNode& node) {
    if (node.kind == MatchNode::Kind::any_char) {
      once(node);
      return;
    }
    const int reg = program_.registers++;
    emit({.op = Op::mark, .slot = reg});
    open_.push_back(reg);
    once(node);
    emit({.op = Op::check, .slot = reg});
    open_.pop_back();
  }

  // A split whose preferred branch is the next instruction (greedy) or the exit (lazy); the exit
  // is patched in once known.
  int split(bool lazy) {
    return emit({.op = Op::split, .next = lazy ? -1 : here() + 1, .other = lazy ? here() + 1 : -1});
  }
  void patch_exit(int index, bool lazy) { (lazy ? at(index).next : at(index).other) = here(); }

  void quantified(const MatchNode& node) {
    // The quantifiers the parts produce: exactly once, optional, zero or more, one or more.
    for (int i = 0; i < node.min; ++i) once(node);
    if (node.max == node.min) return;
    if (node.max != -1) {
      for (int i = node.min; i < node.max; ++i) {
        const int fork = split(node.lazy);
        checked(node);
        patch_exit(fork, node.lazy);
      }
      return;
    }
    const int fork = split(node.lazy);
    checked(node);
    emit({.op = Op::jump, .next = fork});
    patch_exit(fork, node.lazy);
  }

  MatchProgram program_;
  std::vector<int> open_;
};

class Search {
 public:
  Search(const MatchProgram& program, std::string_view input, bool ignore_case)
      : program_(program),
        input_(input),
        ignore_case_(ignore_case),
        registers_(static_cast<std::size_t>(program.registers), npos),
        visited_((static_cast<std::size_t>(program.states_per_position) * (input.size() + 1) + 63) / 64) {}

  bool run(std::size_t slot_count) {
    slots_.assign(slot_count, npos);
    undo_.push_back({Undo::Kind::branch, 0, 0, 0});
    while (!undo_.empty()) {
      const Undo top = undo_.back();
      undo_.pop_back();
      switch (top.kind) {
        case Undo::Kind::slot: slots_[top.index] = top.value; break;
        case Undo::Kind::reg: registers_[top.index] = top.value; break;
        case Undo::Kind::branch:
          if (from(static_cast<int>(top.index), top.position)) return true;
          break;
      }
    }
    return false;
  }

  std::vector<std::size_t> take_slots() { return std::move(slots_); }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  struct Undo {
    enum class Kind : std::uint8_t { branch, slot, reg };
    Kind kind;
    std::size_t index;     // branch: instruction; slot, reg: which one
    std::size_t position;  // branch
    std::size_t value;     // slot, reg: the value to put back
  };

  // Marks the state visited; false when it was already.
  bool enter(const MatchInstruction& instruction, std::size_t pos) {
    std::size_t mask = 0;
    for (std::size_t i = 0; i < instruction.open_registers.size(); ++i) {
      if (registers_[static_cast<std::size_t>(instruction.open_registers[i])] == pos) mask |= std::size_t{1} << i;
    }
    const std::size_t state =
        (static_cast<std::size_t>(instruction.state_base) + mask) * (input_.size() + 1) + pos;
    std::uint64_t& word = visited_[state / 64];
    const std::uint64_t bit = std::uint64_t{1} << (state % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

  // Follows one thread of the search until it matches (true) or fails (false); alternatives and
  // the values to restore on the way back are left on the undo stack.
  bool from(int pc, std::size_t pos) {
    while (true) {
      const MatchInstruction& instruction = program_.instructions[static_cast<std::size_t>(pc)];
      if (!enter(instruction, pos)) return false;
      switch (instruction.op) {
        case Op::any_char: {
          if (pos >= input_.size() || (instruction.excluded != 0 && input_[pos] == instruction.excluded)) return false;
          ++pos;  // one code point: its lead byte and the continuation bytes after it
          while (pos < input_.size() && (static_cast<unsigned char>(input_[pos]) & 0xC0) == 0x80) ++pos;
          ++pc;
          break;
        }
        case Op::literal: {
          const auto& text = instruction.text;
          if (input_.size() - pos < text.size()) return false;
          std::string_view here = input_.substr(pos, text.size());
          if (ignore_case_ ? !ascii_iequals(here, text) : here != text) return false;
          pos += text.size();
          ++pc;
          break;
        }
        case Op::split:
          undo_.push_back({Undo::Kind::branch, static_cast<std::size_t>(instruction.other), pos, 0});
          pc = instruction.next;
          break;
        case Op::jump: pc = instruction.next; break;
        case Op::save: {
          const auto slot = static_cast<std::size_t>(instruction.slot);
          undo_.push_back({Undo::Kind::slot, slot, 0, slots_[slot]});
          slots_[slot] = pos;
          ++pc;
          break;
        }
        case Op::mark: {
          const auto reg = static_cast<std::size_t>(instruction.slot);
          undo_.push_back({Undo::Kind::reg, reg, 0, registers_[reg]});
          registers_[reg] = pos;
          ++pc;
          break;
        }
        case Op::check:
          if (registers_[static_cast<std::size_t>(instruction.slot)] == pos) return false;
          ++pc;
          break;
        case Op::match: return pos == input_.size();
      }
    }
  }

  const MatchProgram& program_;
  std::string_view input_;
  bool ignore_case_;
  std::vector<std::size_t> registers_;
  std::vector<std::size_t> slots_;
  std::vector<std::uint64_t> visited_;
  std::vector<Undo> undo_;
};

}  // namespace

MatchProgram compile_match_program(const std::vector<MatchNode>& nodes) { return ProgramBuilder().finish(nodes); }

bool run_match_program(const MatchProgram& program, std::string_view input, bool ignore_case,
                       std::vector<std::size_t>* slots) {
  Search search(program, input, ignore_case);
  if (!search.run(static_cast<std::size_t>(program.slots))) return false;
  if (slots) *slots = search.take_slots();
  return true;
}

}  // namespace tolvenmark::url::detail
