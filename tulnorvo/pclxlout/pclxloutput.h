// The PCL XL output (format code 6): the options, chain, bands and call
// order of the PCL5 output's raster writer, with the page cropper called on
// each page's content after the chain, and every page written as one
// direct-pixel RGB image of 8 bits a sample in RLE-compressed blocks, in a
// little-endian binary stream.
//
// Errors: place "tulnorvo\\pclxlout\\pclxloutput"; as for the PCL5 output.
#pragma once

#include <cstdint>
#include <string>

#include "pcl5output.h"

namespace TulnOrvo {

class CPCLXLOutputWriter : public CPCLRasterWriter {
public:
    CPCLXLOutputWriter() : CPCLRasterWriter(false) {}

protected:
    const char* place() const override;
    void writeJobStart() override;
    void writePageStart(uint32_t width, uint32_t height, double w, double h) override;
    void writeBand(const uint8_t* band, uint32_t top, uint32_t rows, uint32_t width, size_t rowBytes) override;
    void writePageEnd() override;
    void writeJobEnd() override;

private:
    std::string m_block;
    std::string m_padded;
};

class CPCLXLOutput : public CPCLOutputBase<CPCLXLOutputWriter> {
public:
    static KPL::shared_ptr<CPCLXLOutput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
};

}  // namespace TulnOrvo
