// The chart library with only what the dashboard draws, registered once when it is first run.
// The canvas renderer needs no eval, so the page's policy stays as it is.
import { use } from 'echarts/core'
import { CanvasRenderer } from 'echarts/renderers'
import { LineChart, PieChart } from 'echarts/charts'
import { GridComponent, LegendComponent, TitleComponent, TooltipComponent } from 'echarts/components'

use([CanvasRenderer, LineChart, PieChart, TitleComponent, TooltipComponent, LegendComponent, GridComponent])

export { default as VChart } from 'vue-echarts'
