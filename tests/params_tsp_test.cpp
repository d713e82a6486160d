// The output-stream file: its byte layout checked with crcmod, the start-up
// check refusing damaged files, load after save, the slave never touching it,
// and saves that survive being killed.
#include "Common/commonfun.h"
#include "Driver/FPGA/fpga.h"
#include "Parameter/parameters.h"
#include "Platform/board_state.h"
#include "Platform/platform.h"
#include "TSprocess/tsp.h"
#include "TSprocess/tsp_plan.h"
#include "TSprocess/tsp_round.h"
#include "support/testboard.h"
#include "support/tsp_wire.h"
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace tspwire;

namespace {

std::string RealPath() { return plat::Path(PARAMS_TSP_CONFIG_FILE); }

std::vector<U8> ReadBytes()
{
    std::ifstream in(RealPath(), std::ios::binary);
    return std::vector<U8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::vector<U8>& d)
{
    std::ofstream(RealPath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(d.data()), (std::streamsize)d.size());
}

U32 Word(const std::vector<U8>& d, size_t off)
{
    U32 v;
    memcpy(&v, d.data() + off, 4);
    return v;
}

void SetWord(std::vector<U8>& d, size_t off, U32 v) { memcpy(d.data() + off, &v, 4); }

void Reseal(std::vector<U8>& d)
{
    SetWord(d, d.size() - 4, Common_CRCCalculate(d.data(), (U32)(d.size() - 4), PARAMS_CRC_INIT));
}

// Layout and CRC checked by crcmod, independent of the firmware's CRC.
int CrcmodCheck()
{
    static const char* kScript = R"PY(
import struct, sys, crcmod
crc = crcmod.mkCrcFun(0x104C11DB7, initCrc=0x04C11DB7, rev=False, xorOut=0)
d = open(sys.argv[1], 'rb').read()
w = lambda o: struct.unpack_from('<I', d, o)[0]
n = [w(8 + 4 * i) for i in range(5)]
size = 240 + sum(c * s for c, s in zip(n, [448, 920, 372, 1184, 1168])) + 4
ok = w(0) == 0x20170310 and w(4) == len(d) == size and w(len(d) - 4) == crc(d[:-4]) and d[28:32] == b'RND2' and d[32:240] == bytes(208)
sys.exit(0 if ok else 1)
)PY";
    std::string script = TestBoardRoot() + "/check_tsp.py";
    std::ofstream(script) << kScript;
    int rc = system(("/usr/bin/python3 '" + script + "' '" + RealPath() + "'").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class TspFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_u32ModulationMode = 0;
        simboard::PokeReg(17, 0);
        FPGA_CheckChipType();
        ASSERT_EQ(TSP_FactoryOutputTSInfo(), 0u);
        plat::MakeDirs("/tarvex_data");
    }
    void TearDown() override { TSP_FreeOutputTSInfo(); }
    void FillSome()
    {
        ASSERT_EQ(Send(IPCOMM_SEND_TS, Msg({TS(0), TS(1)})), 0u);
        Prog p;
        ASSERT_EQ(Send(IPCOMM_SEND_PROGRAM, Msg({Program(p)})), 0u);
        Pid d;
        ASSERT_EQ(Send(IPCOMM_SEND_PID, Msg({PID(d)})), 0u);
    }
};

TEST_F(TspFile, FactoryFileLayoutAndCrc)
{
    ASSERT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    std::vector<U8> d = ReadBytes();
    ASSERT_EQ(d.size(), 517028u);
    EXPECT_EQ(Word(d, 4), 517028u);
    EXPECT_EQ(CrcmodCheck(), 0);
    EXPECT_EQ(PARAMS_VerifyTSPConfigFiles(), ZR_SUCCESS);
}

TEST_F(TspFile, DamagedFilesAreRefusedAndDeleted)
{
    ASSERT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    const std::vector<U8> good = ReadBytes();
    struct Case {
        const char* what;
        std::vector<U8> bytes;
        zrErrCode want;
    };
    std::vector<Case> cases;
    std::vector<U8> d = good;
    SetWord(d, 4, (U32)d.size() - 1);
    Reseal(d);
    cases.push_back({"length word one short", d, ZR_ERR_PARAMS_MIGRATION});
    d = good;
    SetWord(d, 8, Word(d, 8) + 1);  // counts promise more than the file holds
    Reseal(d);
    cases.push_back({"count beyond the file", d, ZR_ERR_PARAMS_MIGRATION});
    d = good;
    SetWord(d, 8, 0x10000);
    SetWord(d, 12, 0);
    Reseal(d);
    cases.push_back({"count out of range", d, ZR_ERR_PARAMS_MIGRATION});
    d = good;
    d[1000] ^= 1;
    cases.push_back({"flipped byte", d, ZR_ERR_FAILURE});
    cases.push_back({"8 bytes", std::vector<U8>(good.begin(), good.begin() + 8), ZR_ERR_FAILURE});
    for (const Case& c : cases) {
        WriteBytes(c.bytes);
        EXPECT_EQ(PARAMS_VerifyTSPConfigFiles(), c.want) << c.what;
        EXPECT_FALSE(FileExists(RealPath())) << c.what;
        EXPECT_NE(PARAMS_TSPLoadImage(c.bytes.data(), c.bytes.size()), ZR_SUCCESS) << c.what;
    }
    EXPECT_EQ(PARAMS_VerifyTSPConfigFiles(), ZR_ERR_FAILURE) << "missing file";
}

TEST_F(TspFile, LoadGivesBackWhatWasSaved)
{
    FillSome();
    // On air as saved: the load's apply then finds its tables as they were
    // and steps no version, whatever went on air before.
    ASSERT_EQ(TSP_MuxProcess(), 0u);
    Output_TSInfo* db = TSP_GetTSParam();
    const std::vector<Output_TSProgram> progs(db->pOutputProgram, db->pOutputProgram + db->u32OutputProgramNumber);
    const std::vector<Output_TSPID> pids(db->pOutputPID, db->pOutputPID + db->u32OutputPIDNumber);
    ASSERT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    ASSERT_EQ(PARAMS_VerifyTSPConfigFiles(), ZR_SUCCESS);
    EXPECT_EQ(db->pOutputTS, nullptr);
    ASSERT_EQ(PARAMS_TSP_Load(), ZR_SUCCESS);
    ASSERT_EQ(db->u32OutputProgramNumber, progs.size());
    EXPECT_EQ(0, memcmp(db->pOutputProgram, progs.data(), progs.size() * sizeof(Output_TSProgram)));
    EXPECT_EQ(0, memcmp(db->pOutputPID, pids.data(), pids.size() * sizeof(Output_TSPID)));
    EXPECT_EQ(CheckInvariants(db), "");
    // A smaller database saved over a larger file leaves exactly the new file.
    ASSERT_EQ(TSP_FactoryOutputTSInfo(), 0u);
    TSInfoInitNum n{2, 3, 4, 5, 6, 0};
    ASSERT_EQ(TSP_InitTSInfo(db, &n), ZR_SUCCESS);
    ASSERT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    EXPECT_EQ(ReadBytes().size(), 240u + 2 * 448 + 3 * 920 + 4 * 372 + 5 * 1184 + 6 * 1168 + 4);
    EXPECT_EQ(CrcmodCheck(), 0);
}

TEST_F(TspFile, SlaveNeverWritesTheFile)
{
    unlink(RealPath().c_str());
    simboard::PokeReg(17, 1);
    FPGA_CheckChipType();
    EXPECT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    EXPECT_EQ(Slave_PARAMS_Init(), ZR_SUCCESS);
    EXPECT_FALSE(FileExists(RealPath()));
    simboard::PokeReg(17, 0);
    FPGA_CheckChipType();
}

TEST_F(TspFile, StartUpFallsBackToFactoryContents)
{
    FillSome();
    ASSERT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    std::vector<U8> d = ReadBytes();
    SetWord(d, 4, (U32)d.size() - 1);
    Reseal(d);
    WriteBytes(d);
    EXPECT_EQ(Master_PARAMS_Init(), ZR_SUCCESS);
    Output_TSInfo* db = TSP_GetTSParam();
    ASSERT_NE(db->pOutputTS, nullptr);
    EXPECT_EQ(db->u32OutputProgramNumber, TSP_FACTORY_PROGRAM_NUM);
    for (U32 i = 0; i < db->u32OutputTSNumber; i++)
        EXPECT_EQ(db->pOutputTS[i].u8ValidFlag, 0u);
    EXPECT_EQ(PARAMS_VerifyTSPConfigFiles(), ZR_SUCCESS) << "the factory database was saved";
    // The web's clear command with no file is fine.
    unlink(RealPath().c_str());
    EXPECT_EQ(PARAMS_WEB_Factory(1), ZR_SUCCESS);
    EXPECT_TRUE(FileExists(RealPath()));
}

// A file of the firmware that marked its rounds' programs: the back board's
// (slot 16) open round, its refusal and its marked program are taken as they were.
TEST_F(TspFile, TheBackBoardsMarkedRoundIsTaken)
{
    ASSERT_EQ(Send(IPCOMM_SEND_TS, Msg({TS(0)})), 0u);
    Prog p;
    p.srcSlot = 16;
    ASSERT_EQ(Send(IPCOMM_SEND_PROGRAM, Msg({Program(p)})), 0u);
    ASSERT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    std::vector<U8> d = ReadBytes();
    memset(d.data() + 28, 0, 212);
    memcpy(d.data() + 28, "RND1", 4);
    SetWord(d, 32, 1u << 16);  // open
    SetWord(d, 36, 1u << 16);  // refused
    const Output_TSInfo* db = TSP_GetTSParam();
    for (U32 i = 0; i < db->u32OutputProgramNumber; i++)
        if (db->pOutputProgram[i].u8ValidFlag == 1)
            SetWord(d, 240 + 448 * Word(d, 8) + 920 * i + offsetof(Output_TSProgram, u32RoundWait), 0x52575400);
    Reseal(d);
    WriteBytes(d);
    ASSERT_EQ(PARAMS_TSP_Load(), ZR_SUCCESS);
    std::vector<TSP_RoundProgram> waits;
    TSP_RoundStagedPrograms(0, waits, nullptr);
    EXPECT_TRUE(waits.size() == 1 && waits[0].u8Slot == 16) << waits.size();
    EXPECT_FALSE(TSP_RoundApply(16)) << "its refusal is kept";

    // A round of it the file holds is not taken again from a journal a cut left behind.
    p.progId = 2;
    p.sid = 200;
    const Bytes m = Msg({Program(p)});
    ASSERT_EQ(TSP_RoundTake(16, IPCOMM_SEND_PROGRAM, m.data(), (U32)m.size()), 0u);
    std::string left;
    ASSERT_TRUE(plat::ReadFile(TSP_RoundJournalPath(16), left));
    ASSERT_TRUE(TSP_RoundApply(16));
    ASSERT_TRUE(plat::WriteFileAtomic(TSP_RoundJournalPath(16), left.data(), left.size()));
    ASSERT_EQ(PARAMS_TSP_Load(), ZR_SUCCESS);
    EXPECT_FALSE(TSP_RoundIsOpen(16));
}

// An earlier firmware's journal stays until a save of the file that replaces
// its own succeeds: a restart before that takes its messages again.
TEST_F(TspFile, AnEarlierJournalStaysUntilASaveSucceeds)
{
    const std::string journal = plat::Path(PARAMS_TSP_JOURNAL_FILE);
    // An entry of the back board's (slot 16) that follows the file loaded opens its round.
    ASSERT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    const std::vector<U8> file = ReadBytes();
    TSP_JournalEntry e{0x4C4E524Au, Word(file, file.size() - 4), 16, 1, 263, 0, 0};
    e.u32Crc = Common_CRCCalculate(reinterpret_cast<U8*>(&e), sizeof(e), PARAMS_CRC_INIT);
    std::ofstream(journal, std::ios::binary).write(reinterpret_cast<const char*>(&e), sizeof(e));
    ASSERT_EQ(PARAMS_TSP_Load(), ZR_SUCCESS);
    EXPECT_TRUE(TSP_RoundIsOpen(16));
    TSP_RoundEnd(16, "test");
    std::ofstream(journal) << "earlier";
    unlink(RealPath().c_str());
    ASSERT_EQ(0, mkdir(RealPath().c_str(), 0755));  // a folder in its place: the save fails
    EXPECT_NE(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    // Nor does a clear that could not be saved take a round's journal.
    TSP_RoundRefuse(5, IPCOMM_SEND_PID, nullptr, 0);
    const std::string round = plat::Path(TSP_RoundJournalPath(5));
    ASSERT_TRUE(FileExists(round));
    EXPECT_NE(PARAMS_TSP_Factory(), ZR_SUCCESS);
    EXPECT_TRUE(FileExists(round));
    TSP_RoundEnd(5, "test");
    EXPECT_TRUE(FileExists(journal));
    ASSERT_EQ(0, rmdir(RealPath().c_str()));
    EXPECT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    EXPECT_FALSE(FileExists(journal));
}

// A process killed at any moment of a save leaves a file that passes the check.
TEST_F(TspFile, KilledWhileSavingNeverLeavesADamagedFile)
{
    FillSome();
    ASSERT_EQ(PARAMS_TSPParametersSave(), ZR_SUCCESS);
    std::mt19937 rng(7);
    for (int round = 0; round < 40; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Output_TSInfo* db = TSP_GetTSParam();
            for (U32 i = 0;; i++) {
                db->pOutputTS[0].u16NetworkID = (U16)i;
                PARAMS_TSPParametersSave();
            }
        }
        usleep(std::uniform_int_distribution<int>(500, 20000)(rng));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_EQ(PARAMS_VerifyTSPConfigFiles(), ZR_SUCCESS) << "round " << round;
        ASSERT_EQ(PARAMS_TSP_Load(), ZR_SUCCESS);
    }
}

} // namespace
