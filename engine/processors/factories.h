// Factories of the processor library's processors, one per class file (the
// pitch correctors' are in engine/tune/processor/corrector_factories.h).
// Each stores a new processor (parameters at their defaults, not prepared)
// in the pointer it is given. Only the registry calls them, and the master
// preview, which makes its own scope.
#pragma once

#include <memory>

#include "engine/processors/processor.h"

namespace zent::dsp {

using ProcessorFactory = void (*)(std::unique_ptr<Processor>& made);

void makeAlign(std::unique_ptr<Processor>& made);
void makeShell(std::unique_ptr<Processor>& made);
void makeEq(std::unique_ptr<Processor>& made);
void makeEqLinear(std::unique_ptr<Processor>& made);
void makeDesk(std::unique_ptr<Processor>& made);
void makeTuner(std::unique_ptr<Processor>& made);
void makeComp(std::unique_ptr<Processor>& made);
void makeDeEsser(std::unique_ptr<Processor>& made);
void makeSat(std::unique_ptr<Processor>& made);
void makeFilter(std::unique_ptr<Processor>& made);
void makeScope(std::unique_ptr<Processor>& made);
// The bytes of a scope's own record (the master preview makes one at
// prepare).
size_t scopeRecordBytes();
void makeMasterOut(std::unique_ptr<Processor>& made);
void makeMasterLevel(std::unique_ptr<Processor>& made);
void makeMasterPreview(std::unique_ptr<Processor>& made);
void makeLimiter(std::unique_ptr<Processor>& made);
void makeClipper(std::unique_ptr<Processor>& made);
void makePre(std::unique_ptr<Processor>& made);
void makePrePrime(std::unique_ptr<Processor>& made);
void makeGate(std::unique_ptr<Processor>& made);
void makeRider(std::unique_ptr<Processor>& made);
void makeTransient(std::unique_ptr<Processor>& made);
void makeSat2(std::unique_ptr<Processor>& made);
void makeColor(std::unique_ptr<Processor>& made);
void makeColorBands(std::unique_ptr<Processor>& made);
void makeCrush(std::unique_ptr<Processor>& made);
void makeTape(std::unique_ptr<Processor>& made);
void makeTape2(std::unique_ptr<Processor>& made);
void makeConsole(std::unique_ptr<Processor>& made);
void makeConsole2(std::unique_ptr<Processor>& made);
void makeFetCell(std::unique_ptr<Processor>& made);
void makeMultiband(std::unique_ptr<Processor>& made);
void makeSampleDelay(std::unique_ptr<Processor>& made);
void makeUtil(std::unique_ptr<Processor>& made);
void makeWidth(std::unique_ptr<Processor>& made);
void makeGenerator(std::unique_ptr<Processor>& made);
void makeImager(std::unique_ptr<Processor>& made);
void makeVerb(std::unique_ptr<Processor>& made);
void makeEcho(std::unique_ptr<Processor>& made);
void makeMultitap(std::unique_ptr<Processor>& made);
void makeMotion(std::unique_ptr<Processor>& made);
void makeSmooth(std::unique_ptr<Processor>& made);
void makeAir(std::unique_ptr<Processor>& made);
void makeVocalAir(std::unique_ptr<Processor>& made);
void makeAirPrime(std::unique_ptr<Processor>& made);

}  // namespace zent::dsp
